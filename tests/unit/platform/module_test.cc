#include "platform/module.h"

#include <gtest/gtest.h>

namespace velmdoc::platform {
namespace {

// The C maths library stands in for one of our modules: always there, with a known function.
constexpr char kMathLibrary[] = "libm.so.6";

TEST(LoadModuleSymbolTest, FindsAnExportedFunction) {
  auto cos_address = LoadModuleSymbol(kMathLibrary, "cos");
  ASSERT_TRUE(cos_address) << cos_address.error().text();
  auto cos = reinterpret_cast<double (*)(double)>(*cos_address);
  EXPECT_EQ(cos(0.0), 1.0);
}

TEST(LoadModuleSymbolTest, NamesWhatFailed) {
  struct Case {
    const char* path;
    const char* symbol;
    const char* named;  // what the error text must mention
  };
  const Case cases[] = {
      {"/nonexistent/velmdoc-missing.so", "entry", "/nonexistent/velmdoc-missing.so"},
      {kMathLibrary, "velmdoc_no_such_entry", "velmdoc_no_such_entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto address = LoadModuleSymbol(c.path, c.symbol);
    ASSERT_FALSE(address);
    EXPECT_NE(address.error().text().find(c.named), std::string::npos) << address.error().text();
  }
}

}  // namespace
}  // namespace velmdoc::platform
