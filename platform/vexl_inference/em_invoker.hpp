#pragma once
// Embedding invokers: turn one content, or a list of contents, into vectors.
//
// A content (`EMContent`) is a text, an attachment (an image, an audio clip,
// ...), or several of them fused into one input that gives one vector.
// An invoker names the attachment kinds it can embed besides text in
// `_supported_attachments()`; an empty set means text only.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexl_core/async.hpp"

namespace vexl_inference {

// An embedding.
using Vector = std::vector<float>;

enum class AttachmentKind { IMAGE, AUDIO, VIDEO, DOCUMENT };

std::string_view to_string(AttachmentKind kind) noexcept;

// Binary content with its media type ("image/png", "audio/wav", ...).
struct Attachment {
  std::string data = {};
  std::string mime_type = {};
  std::string filename = {};

  // The kind named by the media type's top-level part; anything that is not
  // image, audio or video counts as a document.
  AttachmentKind kind() const noexcept;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

using EMContentPart = std::variant<std::string, Attachment>;

class EMContent {
 public:
  EMContent(std::string text) : parts_{std::move(text)} {}  // NOLINT: a text is a content
  EMContent(const char* text) : parts_{std::string(text)} {}  // NOLINT
  EMContent(Attachment attachment) : parts_{std::move(attachment)} {}  // NOLINT

  // Several parts embedded together into one vector.
  static EMContent fused(std::vector<EMContentPart> parts);

  const std::vector<EMContentPart>& parts() const noexcept { return parts_; }
  bool is_fused() const noexcept { return parts_.size() != 1; }
  // The text parts joined by a space; attachments are skipped.
  std::string text() const;
  bool has_attachments() const noexcept;

  friend bool operator==(const EMContent&, const EMContent&) = default;

 private:
  EMContent() = default;
  std::vector<EMContentPart> parts_;
};

class BaseEMInvoker {
 public:
  virtual ~BaseEMInvoker() = default;
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  // One content gives one vector.
  vexl_core::awaitable<Vector> invoke(EMContent content);
  // A list gives one vector per content, in input order; an empty list gives
  // an empty list without calling the model.
  vexl_core::awaitable<std::vector<Vector>> invoke(std::vector<EMContent> contents);

  // The attachment kinds this invoker embeds besides text.
  const std::set<AttachmentKind>& _supported_attachments() const noexcept { return supported_attachments_; }

 protected:
  explicit BaseEMInvoker(std::set<AttachmentKind> supported_attachments = {})
      : supported_attachments_(std::move(supported_attachments)) {}

  // Embeds a non-empty list whose attachments are all supported; returns one
  // vector per content.
  virtual vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) = 0;

 private:
  void check_supported(const EMContent& content) const;

  std::set<AttachmentKind> supported_attachments_;
};

}  // namespace vexl_inference
