#pragma once
// The widget core lives in the public header; custom widgets use the same interface.

#include <toolkit/widget.hpp>
