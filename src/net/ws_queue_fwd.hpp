// The bounded queue's name alone, for headers that pass one by reference (its definition
// brings in Asio).
#pragma once

namespace zarnu::net::ws {

template <class T>
class BoundedQueue;

}  // namespace zarnu::net::ws
