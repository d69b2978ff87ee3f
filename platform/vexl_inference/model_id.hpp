#pragma once
// Which model of which provider an invoker talks to, and the credentials
// and settings a provider's invoker is built from.
//
// A model id is written "<provider>/<model>"; the model part may itself hold
// slashes ("tei/BAAI/bge-m3") and may be absent for a provider that needs no
// model name ("hashing").

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "vexl_core/chunk.hpp"
#include "vexl_core/secret.hpp"

namespace vexl_inference {

class ModelId {
 public:
  // Parses "<provider>[/<model>]". Raises `InvokerValueError` when the
  // provider part is empty.
  ModelId(std::string_view text);  // NOLINT: a text names a model
  ModelId(const char* text) : ModelId(std::string_view(text)) {}  // NOLINT
  ModelId(const std::string& text) : ModelId(std::string_view(text)) {}  // NOLINT
  ModelId(std::string provider, std::string name);

  const std::string& provider() const noexcept { return provider_; }
  const std::string& name() const noexcept { return name_; }
  // "<provider>/<model>", or the provider alone when there is no model name.
  std::string to_string() const;

  friend bool operator==(const ModelId&, const ModelId&) = default;

 private:
  std::string provider_;
  std::string name_;
};

// None, one key, or named values (an access key id and its secret, ...).
using Credentials = std::variant<std::monostate, vexl_core::Secret, std::map<std::string, vexl_core::Secret, std::less<>>>;

// Provider settings without the credentials: a JSON object.
using ProviderConfig = vexl_core::Kwargs;

}  // namespace vexl_inference
