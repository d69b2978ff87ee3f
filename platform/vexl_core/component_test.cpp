/*
 * Tests that a component's logger takes the bare name of its most-derived class, including classes
 * nested in templates. It also checks that the logger follows the class once construction ends,
 * that first use from two threads yields one logger, and that a copy builds its own.
 */
#include "vexl_core/component.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vexl_core/type_name.hpp"

namespace vexl_core {
namespace {

// Re-exports the protected _logger so the tests can call it.
class PlainProbe : public Component {
 public:
  using Component::_logger;
};

template <class T>
struct Holder {
  class Inner : public Component {
   public:
    using Component::_logger;
  };
};

TEST(ComponentLogger, IsNamedAfterTheInnermostClass) {
  EXPECT_EQ(PlainProbe()._logger().name(), "PlainProbe");
  // A class nested in a class template is not logged as the template.
  EXPECT_EQ(Holder<std::vector<int>>::Inner()._logger().name(), "Inner");
  EXPECT_EQ(logger_for(Holder<int>::Inner()).name(), "Inner");
}

TEST(ComponentLogger, BareClassNamesDropQualifiersAndTemplateArguments) {
  // Each demangled spelling reduces to its final unqualified name, dropping template arguments
  // even when they contain "::" or commas.
  const struct {
    const char* demangled;
    const char* bare;
  } cases[] = {
      {"VectorRetriever", "VectorRetriever"},
      {"ns::inner::VectorRetriever", "VectorRetriever"},
      {"ns::Outer<int>", "Outer"},
      {"ns::Outer<ns::X<int>, std::map<int, int> >", "Outer"},
      {"ns::Holder<ns::X<int> >::Inner", "Inner"},
      {"(anonymous namespace)::Probe", "Probe"},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_class_name(std::string_view(c.demangled)), c.bare) << c.demangled;
  EXPECT_EQ(bare_class_name(typeid(Holder<int>::Inner)), "Inner");
  EXPECT_EQ(demangled_name(typeid(int)), "int");
}

class LoggingBase : public Component {
 public:
  // Logs while only LoggingBase exists, which caches a logger under that name before the derived
  // part is built.
  LoggingBase() { _logger().info("built"); }
  using Component::_logger;
};

class LoggingDerived : public LoggingBase {};

TEST(ComponentLogger, FollowsTheMostDerivedClassWhateverTheBaseConstructorLogged) {
  EXPECT_EQ(LoggingBase()._logger().name(), "LoggingBase");
  LoggingDerived derived;
  EXPECT_EQ(derived._logger().name(), "LoggingDerived");
  // Repeated calls return the same object, because the logger is rebuilt only when the type
  // changes.
  EXPECT_EQ(&derived._logger(), &derived._logger());
}

TEST(ComponentLogger, FirstUseFromTwoThreadsGivesOneLogger) {
  PlainProbe probe;
  const Logger* seen[2] = {};
  std::thread a([&] { seen[0] = &probe._logger(); });
  std::thread b([&] { seen[1] = &probe._logger(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(ComponentLogger, ACopyNamesItsOwnLogger) {
  PlainProbe original;
  (void)original._logger();
  PlainProbe copy = original;
  EXPECT_EQ(copy._logger().name(), "PlainProbe");
  EXPECT_NE(&copy._logger(), &original._logger());
}

}  // namespace
}  // namespace vexl_core
