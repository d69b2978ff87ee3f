#pragma once
// Errors of the data stores: an operation a store does not offer, input
// (filters, query options, documents, statements) a store cannot accept, and
// failures while running.

#include <string>

#include "vexl_core/exceptions.hpp"

namespace vexl_datastore {

// Base of every data-store error; never raised itself.
class BaseDataStoreError : public virtual vexl_core::BaseError {
 public:
  ~BaseDataStoreError() override = 0;

 protected:
  BaseDataStoreError() = default;
};
inline BaseDataStoreError::~BaseDataStoreError() = default;

VEXL_DEFINE_ERROR(DataStoreValueError, BaseDataStoreError, vexl_core::ValueError, "VEXL-DS-VALIDATION",
                  "The data-store input is invalid. Check the filter, the query options and the documents.")

// A statement that ran out of its time budget, or a lost connection.
VEXL_DEFINE_ERROR(DataStoreRuntimeError, BaseDataStoreError, vexl_core::RuntimeError, "VEXL-DS-RUNTIME",
                  "The data store failed to run the operation. Check the connection and the budget, then retry.")

// Arguments of the wrong shape, e.g. SQL parameters that are not a JSON object.
VEXL_DEFINE_ERROR(DataStoreTypeError, BaseDataStoreError, vexl_core::TypeError, "VEXL-DS-TYPE",
                  "A value of an unexpected type was passed to the data store. Check the argument types and retry.")

// A feature that a store (or one of its parts) does not support, e.g.
// `NotSupportedException("Query Filter", "InMemoryVectorDataStore")`.
class NotSupportedException : public BaseDataStoreError, public virtual vexl_core::NotImplementedError {
 public:
  static constexpr std::string_view code = "VEXL-DS-NOT-SUPPORTED";
  static constexpr std::string_view default_message =
      "The requested feature is not supported by this data store. Use a data store that supports it.";

  NotSupportedException(std::string feature, std::string class_name)
      : vexl_core::Error(feature + " is not supported by " + class_name +
                         ". Use a data store that supports it and retry."),
        feature_(std::move(feature)),
        class_name_(std::move(class_name)) {}

  const std::string& feature() const noexcept { return feature_; }
  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string feature_;
  std::string class_name_;
};

}  // namespace vexl_datastore
