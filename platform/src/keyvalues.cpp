#include <fstream>

#include <fmt/format.h>

#include <platform/keyvalues.hpp>

namespace platform::keyvalues {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, std::string> run() {
    Node root;
    root.block = true;
    if (auto r = pairs(root, 0); !r) return std::unexpected(r.error());
    return root;
  }

 private:
  enum class Kind { End, Text, Open, Close };
  struct Token {
    Kind kind = Kind::End;
    std::string text;
  };

  std::expected<void, std::string> pairs(Node& into, std::size_t depth) {
    for (;;) {
      auto key = next();
      if (!key) return std::unexpected(key.error());
      if (key->kind == Kind::End) {
        if (depth > 0) return std::unexpected(std::string("a block is not closed"));
        return {};
      }
      if (key->kind == Kind::Close) {
        if (depth == 0) return std::unexpected(std::string("a '}' closes nothing"));
        return {};
      }
      if (key->kind == Kind::Open) return std::unexpected(std::string("a block has no key"));
      auto value = next();
      if (!value) return std::unexpected(value.error());
      Node node;
      node.key = std::move(key->text);
      if (value->kind == Kind::Text) {
        node.value = std::move(value->text);
      } else if (value->kind == Kind::Open) {
        if (depth + 1 > MAX_DEPTH)
          return std::unexpected(fmt::format("nested deeper than {} blocks", MAX_DEPTH));
        node.block = true;
        if (auto r = pairs(node, depth + 1); !r) return r;
      } else {
        return std::unexpected(fmt::format("the key \"{}\" has no value", node.key));
      }
      skip_condition();
      into.children.push_back(std::move(node));
    }
  }

  void skip_space() {
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                     text_[pos_] == '\r' || text_[pos_] == '\n'))
        ++pos_;
      if (text_.substr(pos_).starts_with("//")) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      return;
    }
  }

  // A platform condition after a value ("[$WIN32]") is read and not applied.
  void skip_condition() {
    const std::size_t save = pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '[') {
      const auto end = text_.find(']', pos_);
      if (end != std::string_view::npos && end - pos_ <= MAX_TOKEN_BYTES) {
        pos_ = end + 1;
        return;
      }
    }
    pos_ = save;
  }

  std::expected<Token, std::string> next() {
    skip_space();
    if (pos_ >= text_.size()) return Token{Kind::End, {}};
    const char c = text_[pos_];
    if (c == '{') return ++pos_, Token{Kind::Open, {}};
    if (c == '}') return ++pos_, Token{Kind::Close, {}};
    Token t{Kind::Text, {}};
    if (c == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size())
          return std::unexpected(std::string("a quoted text is not closed"));
        char ch = text_[pos_++];
        if (ch == '"') break;
        if (ch == '\\' && pos_ < text_.size()) {
          const char e = text_[pos_++];
          ch = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        t.text.push_back(ch);
        if (t.text.size() > MAX_TOKEN_BYTES)
          return std::unexpected(fmt::format("a token is longer than {} bytes", MAX_TOKEN_BYTES));
      }
      return t;
    }
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '{' || ch == '}' ||
          ch == '"')
        break;
      t.text.push_back(ch);
      ++pos_;
      if (t.text.size() > MAX_TOKEN_BYTES)
        return std::unexpected(fmt::format("a token is longer than {} bytes", MAX_TOKEN_BYTES));
    }
    return t;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const Node* Node::find(std::string_view name) const {
  for (const auto& child : children)
    if (iequals(child.key, name)) return &child;
  return nullptr;
}

const Node* Node::find_path(std::initializer_list<std::string_view> path) const {
  const Node* at = this;
  for (auto name : path) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::expected<Node, std::string> parse(std::string_view text) {
  if (text.size() > MAX_FILE_BYTES)
    return std::unexpected(fmt::format("larger than {} bytes", MAX_FILE_BYTES));
  return Parser(text).run();
}

std::expected<Node, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::string text(MAX_FILE_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_FILE_BYTES)
    return std::unexpected(fmt::format("larger than {} bytes", MAX_FILE_BYTES));
  return parse(text);
}

}  // namespace platform::keyvalues
