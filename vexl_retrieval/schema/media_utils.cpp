/*
 * Logs the deprecation warnings of the media accessors on one logger named after the module.
 */
#include "vexl_retrieval/schema/media_utils.hpp"

#include "vexl_core/logging.hpp"

namespace vexl_retrieval::schema::detail {
namespace {

const vexl_core::Logger& module_logger() {
  // A function-local static, so the logger is created once, on first use, with initialisation that
  // is thread-safe.
  static const vexl_core::Logger logger = vexl_core::LoggerManager().get_logger("vexl_retrieval.schema.media_utils");
  return logger;
}

}  // namespace

void warn_get_media_metadata_deprecated() {
  module_logger().warning(
      "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
      "vexl_core.schema.chunk instead.");
}

void warn_get_image_metadata_deprecated() {
  module_logger().warning(
      "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
      "vexl_core.schema.chunk instead with media_type=MediaType.IMAGE.");
}

}  // namespace vexl_retrieval::schema::detail
