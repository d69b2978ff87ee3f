/*
 * Checks that BaseEMInvoker skips the model for an empty batch and refuses empty or unsupported
 * content before calling it. It also checks that a wrong vector count is reported, and that fused
 * contents keep their part order and text.
 */
#include "vexl_inference/em_invoker.hpp"

#include <gtest/gtest.h>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

TEST(BaseEMInvoker, EmptyBatchMakesNoModelCall) {
  ScriptedEMInvoker invoker;
  EXPECT_TRUE(vexl_testing::run(invoker.invoke(std::vector<EMContent>{})).empty());
  EXPECT_TRUE(invoker.calls.empty());
}

TEST(BaseEMInvoker, RefusesUnsupportedAttachmentsBeforeCallingTheModel) {
  // This invoker embeds images besides text, but not audio.
  ScriptedEMInvoker invoker({AttachmentKind::IMAGE});
  Attachment image{.data = "img", .mime_type = "image/jpeg"};
  Attachment clip{.data = "wav", .mime_type = "audio/wav"};
  EXPECT_NO_THROW(vexl_testing::run(invoker.invoke(EMContent::fused({std::string("a cat"), image}))));
  try {
    vexl_testing::run(invoker.invoke(clip));
    FAIL();
  } catch (const InvokerValueError& e) {
    EXPECT_EQ(e.message(),
              "The embedding model cannot embed audio attachments. Use a model that supports them or pass text, "
              "then retry.");
  }
  EXPECT_THROW(vexl_testing::run(invoker.invoke(EMContent::fused({}))), InvokerValueError);
  // Only the fused text-and-image content reached the model; the two refused contents made no
  // call.
  EXPECT_EQ(invoker.calls.size(), 1U);
}

TEST(BaseEMInvoker, ReportsAModelThatReturnsTheWrongNumberOfVectors) {
  // This model always returns no vectors, so both overloads fail their count check.
  class Short : public BaseEMInvoker {
   protected:
    vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent>) override { co_return std::vector<Vector>{}; }
  } invoker;
  EXPECT_THROW(vexl_testing::run(invoker.invoke("x")), InvokerRuntimeError);
  EXPECT_THROW(vexl_testing::run(invoker.invoke(std::vector<EMContent>{"x", "y"})), InvokerRuntimeError);
}

TEST(EMContent, KeepsFusedPartsInOrderAndJoinsTheirText) {
  Attachment image{.data = "img", .mime_type = "image/png"};
  auto content = EMContent::fused({std::string("left"), image, std::string("right")});
  EXPECT_TRUE(content.is_fused());
  EXPECT_TRUE(content.has_attachments());
  EXPECT_EQ(content.text(), "left right");
  // A single part is not fused; fused means any count of parts other than one, including zero.
  EXPECT_FALSE(EMContent("one").is_fused());
  EXPECT_EQ(image.kind(), AttachmentKind::IMAGE);
  // A top-level type other than image, audio or video counts as a document.
  EXPECT_EQ((Attachment{.mime_type = "application/pdf"}.kind()), AttachmentKind::DOCUMENT);
}

}  // namespace
}  // namespace vexl_inference
