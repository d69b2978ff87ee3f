#pragma once
// The package root: the library's error types.

#include "vexl_retrieval/exceptions.hpp"
