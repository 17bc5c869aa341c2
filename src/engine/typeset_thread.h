// Typesets the overlay pages on a thread of its own (pango and cairo), in order, while the job
// prepares the next pages and edits the ones already typeset (qpdf) on its own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/typeset.h"

namespace velmdoc::engine {

class TypesetThread {
 public:
  // Starts the thread, which creates the typesetter (see Typesetter::Create) first.
  TypesetThread(std::string path, std::string target_language, std::string family,
                std::string text);
  ~TypesetThread();  // stops and joins the thread

  // Queues the overlay page of the next source page. At most `kAhead` pages may be queued
  // whose results have not been taken.
  void Add(double width, double height, std::vector<PlacedText> blocks);
  static constexpr int kAhead = 2;
  // Waits for the result of the oldest page added and not yet taken (there must be one); the
  // typesetter's error if it could not be created.
  core::Result<Typesetter::PageResult> Next();
  // After the last result: writes the overlay PDF.
  core::Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::engine
