#pragma once
// Errors of the data stores: an operation a store does not offer, and input
// (filters, query options, documents) a store cannot accept.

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
