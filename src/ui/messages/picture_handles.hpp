// Toolkit images of the session's decoded pictures, made once per picture: a new handle
// every draw would copy the pixels and defeat the image widget's scaled copy.
#pragma once

#include <memory>

#include <toolkit/element.hpp>

#include "attachments/image_scale.hpp"

namespace zarnu::ui::messages {

toolkit::ImageHandle image_handle(const std::shared_ptr<const attachments::Picture>& picture);

}  // namespace zarnu::ui::messages
