#pragma once
// `Secret` lives in vexl_core so that every component can hold keys in it;
// this name stays for code written against the HTTP layer.

#include "vexl_core/secret.hpp"

namespace vexl_http {

using Secret = vexl_core::Secret;

}  // namespace vexl_http
