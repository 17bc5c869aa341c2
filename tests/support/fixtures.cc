/*
 * Shared test helpers: a loopback port, an environment for a child that must use a given home
 * folder, a line reader for a file descriptor, and a minimal PDF written by hand with exact byte
 * offsets.
 */
#include "support/fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/listener.h"
#include "platform/process.h"

namespace velmdoc::testing {

int FreeLoopbackPort() {
  auto port = platform::PickFreeLoopbackPort();
  // 0 stands for no port found.
  return port ? *port : 0;
}

std::vector<std::string> ServeEnvironment(const std::string& home) {
  auto env = platform::CurrentEnvironment();
  // Existing profile and display entries are removed first, so the HOME appended below is the only
  // one.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("HOME=") || e.starts_with("USERPROFILE=") || e.starts_with("DISPLAY=") ||
           e.starts_with("WAYLAND_DISPLAY=");
  });
  env.push_back("HOME=" + home);
  return env;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string SmallPDF(const std::string& label) {
  const std::string content = "BT /F1 18 Tf 72 700 Td (" + label + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
  };
  std::string pdf = "%PDF-1.4\n";
  // The count is objects + 1 because entry 0 is the free-list head; with five objects the line
  // reads "0 6".
  std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each table entry is exactly 20 bytes; the extra 4 bytes leave room for the terminating NUL.
    char entry[24];
    // The recorded offset is where "N 0 obj" begins, because it is taken before the object is
    // appended. The first object starts at 9, right after "%PDF-1.4\n".
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref_at = pdf.size();
  return pdf + xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
}

}  // namespace velmdoc::testing
