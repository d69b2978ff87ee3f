/*
 * Implements attachment classification, content helpers and the public embedding entry points.
 * Both invoke overloads run check_supported on every content before the model's _invoke is called.
 * They then require exactly one vector per content, raising InvokerValueError for bad input and
 * InvokerRuntimeError for a wrong count.
 */
#include "vexl_inference/em_invoker.hpp"

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

std::string_view to_string(AttachmentKind kind) noexcept {
  switch (kind) {
    case AttachmentKind::IMAGE: return "image";
    case AttachmentKind::AUDIO: return "audio";
    case AttachmentKind::VIDEO: return "video";
    case AttachmentKind::DOCUMENT: return "document";
  }
  // Reached only for a value outside the enumerators, which then reads as a document.
  return "document";
}

AttachmentKind Attachment::kind() const noexcept {
  std::string_view type = mime_type;
  // Takes the text before the first '/'. With no '/', the whole string is compared. The match is
  // case-sensitive, so "Image/png" or an empty type counts as a document.
  auto top = type.substr(0, type.find('/'));
  if (top == "image") return AttachmentKind::IMAGE;
  if (top == "audio") return AttachmentKind::AUDIO;
  if (top == "video") return AttachmentKind::VIDEO;
  return AttachmentKind::DOCUMENT;
}

// Uses the private default constructor, so unlike the public constructors it can produce zero
// parts, which check_supported then refuses.
EMContent EMContent::fused(std::vector<EMContentPart> parts) {
  EMContent content;
  content.parts_ = std::move(parts);
  return content;
}

std::string EMContent::text() const {
  std::string out;
  for (const auto& part : parts_) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      // A space goes only after text already joined, so {"a", image, "b"} gives "a b".
      if (!out.empty()) out += ' ';
      out += *text;
    }
  }
  return out;
}

bool EMContent::has_attachments() const noexcept {
  for (const auto& part : parts_) {
    if (std::holds_alternative<Attachment>(part)) return true;
  }
  return false;
}

void BaseEMInvoker::check_supported(const EMContent& content) const {
  if (content.parts().empty()) {
    throw InvokerValueError("The content to embed is empty. Pass a text or an attachment and retry.");
  }
  for (const auto& part : content.parts()) {
    const auto* attachment = std::get_if<Attachment>(&part);
    if (attachment && !supported_attachments_.count(attachment->kind())) {
      throw InvokerValueError(fmt::format(
          "The embedding model cannot embed {} attachments. Use a model that supports them or pass text, "
          "then retry.",
          to_string(attachment->kind())));
    }
  }
}

vexl_core::awaitable<Vector> BaseEMInvoker::invoke(EMContent content) {
  check_supported(content);
  std::vector<EMContent> one;
  one.push_back(std::move(content));
  auto vectors = co_await _invoke(std::move(one));
  if (vectors.size() != 1) {
    throw InvokerRuntimeError(
        fmt::format("The embedding model returned {} vectors for one content. Check the model and retry.",
                    vectors.size()));
  }
  co_return std::move(vectors.front());
}

vexl_core::awaitable<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> contents) {
  if (contents.empty()) co_return std::vector<Vector>{};
  // Every content is checked before any model call, so one bad content fails the whole batch with
  // no call made.
  for (const auto& content : contents) check_supported(content);
  // The count is taken before contents is moved into _invoke.
  const auto expected = contents.size();
  auto vectors = co_await _invoke(std::move(contents));
  if (vectors.size() != expected) {
    throw InvokerRuntimeError(
        fmt::format("The embedding model returned {} vectors for {} contents. Check the model and retry.",
                    vectors.size(), expected));
  }
  co_return vectors;
}

}  // namespace vexl_inference
