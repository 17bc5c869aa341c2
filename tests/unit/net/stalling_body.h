// A response body that sends its first bytes and then nothing until the test releases it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

#include "core/signal.h"

namespace velmdoc::testing {

inline void ServeStallingBody(httplib::Server& server, const std::string& path,
                              core::OneShot& release) {
  server.Get(path, [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&release](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      release.WaitFor(std::chrono::seconds(20));  // a bound, so a lost test cannot hang it
      sink.done();
      return true;
    });
  });
}

}  // namespace velmdoc::testing
