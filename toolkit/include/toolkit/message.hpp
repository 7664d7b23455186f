#pragma once
// Type-erased messages. Widgets hold messages as boxes and publish them to a `Publisher`,
// which knows the program's message type; only these small templates see that type.

#include <memory>
#include <type_traits>
#include <utility>

namespace toolkit::core {

class MsgBox;

// Receives a pointer to a message of the program's type; copies it out.
class Publisher {
 public:
  virtual void publish(const void* msg) = 0;
  // A box holding a copy of `msg`, for publishing later; none where the publisher cannot
  // make one (the message is then published at once).
  virtual std::shared_ptr<const MsgBox> keep(const void* msg) {
    (void)msg;
    return nullptr;
  }

 protected:
  ~Publisher() = default;
};

class MsgBox {
 public:
  virtual ~MsgBox() = default;
  virtual void publish(Publisher& publisher) const = 0;
};

template <class Msg>
class MsgValue final : public MsgBox {
 public:
  explicit MsgValue(Msg msg) : msg_(std::move(msg)) {}
  void publish(Publisher& publisher) const override { publisher.publish(&msg_); }
  const Msg& value() const { return msg_; }

 private:
  Msg msg_;
};

using MsgPtr = std::shared_ptr<const MsgBox>;

template <class Msg>
MsgPtr box(Msg msg) {
  return std::make_shared<const MsgValue<Msg>>(std::move(msg));
}

// Makes a message from a value the widget supplies (the new text of an input, ...).
template <class Arg>
class MsgMaker {
 public:
  virtual ~MsgMaker() = default;
  virtual void publish(Publisher& publisher, const Arg& arg) const = 0;
  virtual MsgPtr make(const Arg& arg) const = 0;
};

template <class Msg, class Arg, class F>
class MsgMakerFn final : public MsgMaker<Arg> {
 public:
  explicit MsgMakerFn(F f) : f_(std::move(f)) {}
  void publish(Publisher& publisher, const Arg& arg) const override {
    Msg msg = f_(arg);
    publisher.publish(&msg);
  }
  MsgPtr make(const Arg& arg) const override { return box<Msg>(f_(arg)); }

 private:
  F f_;
};

template <class Arg>
using MakerPtr = std::shared_ptr<const MsgMaker<Arg>>;

template <class Msg, class Arg, class F>
MakerPtr<Arg> maker(F&& f) {
  return std::make_shared<const MsgMakerFn<Msg, Arg, std::decay_t<F>>>(std::forward<F>(f));
}

}  // namespace toolkit::core
