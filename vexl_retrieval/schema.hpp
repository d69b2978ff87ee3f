#pragma once
// Deprecated media accessors: get_image_metadata, get_media_metadata.

#include "vexl_retrieval/schema/media_utils.hpp"
