// The agent's PDF text comes from the engine's parser and layout.
#include "agentservice/document_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "unit/engine/pdf_fixtures.h"

namespace velmdoc::agentservice {
namespace {

// A standard font named without widths must still give words with spaces between them.
TEST(DocumentTextTest, StandardFontWithoutWidthsKeepsItsSpaces) {
  velmdoc::testing::TempDir dir;
  const std::string path = dir.Join("paper.pdf");
  velmdoc::testing::WriteAll(path, engine::testing::HelveticaPDF());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto text = DocumentText(fd, "paper.pdf");
  ::close(fd);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_NE(text->find("[page 1]"), std::string::npos) << *text;
  EXPECT_NE(text->find("The convergence rate is quadratic"), std::string::npos) << *text;
  EXPECT_NE(text->find("Kerned words stay apart"), std::string::npos) << *text;
}

}  // namespace
}  // namespace velmdoc::agentservice
