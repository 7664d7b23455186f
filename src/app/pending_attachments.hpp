// The pictures attached to the next message: each read, previewed and uploaded on its
// own, and whether Enter was pressed while some were still on their way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <toolkit/element.hpp>

#include "attachments/image_scale.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app {

using net::proto::AttachmentId;

inline constexpr std::size_t MAX_PENDING_PICTURES = 10;

struct AttachmentState {
  struct Reading {
    bool operator==(const Reading&) const = default;
  };
  struct Uploading {
    bool operator==(const Uploading&) const = default;
  };
  struct Uploaded {
    net::proto::Attachment attachment;
    bool operator==(const Uploaded&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Reading, Uploading, Uploaded, Failed> value;

  bool in_flight() const {
    return std::holds_alternative<Reading>(value) || std::holds_alternative<Uploading>(value);
  }
  const Failed* failed() const { return std::get_if<Failed>(&value); }
  bool operator==(const AttachmentState&) const = default;
};

struct PendingAttachment {
  std::uint64_t local_id = 0;
  std::string name;
  std::optional<toolkit::ImageHandle> preview;  // fits 112 × 112
  AttachmentState state;
};

struct Readiness {
  struct NoPictures {
    bool operator==(const NoPictures&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };
  struct Ready {
    std::vector<AttachmentId> ids;  // in item order
    bool operator==(const Ready&) const = default;
  };
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  std::variant<NoPictures, Failed, Ready, Waiting> value;
  bool operator==(const Readiness&) const = default;
};

class PendingAttachments {
 public:
  std::vector<PendingAttachment> items;  // in the order they were added
  std::uint64_t next_local_id = 1;
  bool send_when_ready = false;

  bool full() const { return items.size() >= MAX_PENDING_PICTURES; }
  // Appends an item in Reading (or Failed with `failure`) under a new local id.
  std::uint64_t add(std::string name, std::optional<std::string> failure = std::nullopt);
  const PendingAttachment* find(std::uint64_t local_id) const;

  Readiness readiness() const;
  bool any_in_flight() const;
  // `send_when_ready` := readiness is Waiting; gives the readiness.
  Readiness refresh_waiting();
  void clear();
  // Only an item still Reading takes the preview (as an image for the view) and becomes
  // Uploading.
  bool set_preview(std::uint64_t local_id, std::optional<attachments::Picture> preview);
  // Removes every item with that id; the ids to send when a waiting send is settled.
  std::optional<std::vector<AttachmentId>> remove(std::uint64_t local_id);
  // Uploaded or Failed; an unknown or already uploaded item is left alone. The ids to
  // send when a waiting send is settled.
  std::optional<std::vector<AttachmentId>> upload_finished(
      std::uint64_t local_id, std::variant<net::proto::Attachment, std::string> result);

 private:
  std::optional<std::vector<AttachmentId>> settle();
};

// The strip's line for the failed pictures, if any.
std::optional<std::string> attachment_failure_text(const std::vector<PendingAttachment>& items);

// What Enter on an edit does.
struct EditOutcome {
  struct Unchanged {
    bool operator==(const Unchanged&) const = default;
  };
  struct Delete {
    bool operator==(const Delete&) const = default;
  };
  struct Changed {
    std::string text;
    bool operator==(const Changed&) const = default;
  };
  std::variant<Unchanged, Delete, Changed> value;
  bool operator==(const EditOutcome&) const = default;
};
EditOutcome edit_outcome(std::string_view previous, std::string_view text, bool has_attachments);

}  // namespace zarnu::app
