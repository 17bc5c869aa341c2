/*
 * Shows file-open and yes/no question dialogs for callers on any thread. On the main thread each
 * call builds the dialog and runs a nested modal loop until it is answered. From another thread
 * the call creates a Pending, records it in a mutex-guarded set and posts the dialog's creation to
 * the main thread. The dialog's "response" handler stores the result and sets the Pending's
 * OneShot, while the caller waits in 250 ms slices and gives up once the main thread is closed.
 * CancelAll, run on the main thread after the loop has ended, tears down open dialogs and releases
 * every waiter, which then returns an empty list or No.
 */
#include "desktop/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <chrono>

#include "core/signal.h"
#include "desktop/gtk/app_core.h"

namespace velmdoc::desktop::gtk {

// Shared by the waiting caller and the main-thread response handler, so it lives in a shared_ptr
// that both sides hold.
struct GtkDialogs::Pending {
  // Set exactly when a result is final: by the response handler, or by CancelAll on shutdown.
  core::OneShot done;
  // Main thread only.
  GObject* dialog = nullptr;  // GtkFileChooserNative or GtkDialog
  // Stays empty unless the chooser was accepted, so a cancelled or torn-down dialog yields no
  // paths.
  std::vector<std::string> paths;
  Answer answer = Answer::kNo;
};

namespace {

// Bounds how late a waiter notices that the main thread has closed: about a quarter second at
// most.
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// Strips only spaces and tabs; an all-blank part becomes "", which CaseInsensitiveGlobs then
// skips.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Copies each filename into a std::string, then frees the GSList and the strings GTK allocated for
// it.
std::vector<std::string> ChosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    paths.emplace_back(static_cast<char*>(n->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

// In folder mode multiple selection is forced off and filters are not added. Local-only keeps the
// results plain filesystem paths. The caller owns the returned reference and must unref it.
GtkFileChooserNative* NewChooser(const OpenDialogOptions& options, GtkWindow* parent) {
  GtkFileChooserAction action =
      options.directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, options.multiple && !options.directories);
  gtk_file_chooser_set_create_folders(fc, options.can_create_directories);
  if (!options.directories) {
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.display_name.c_str());
      for (const std::string& glob : CaseInsensitiveGlobs(f.pattern)) {
        gtk_file_filter_add_pattern(filter, glob.c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
  }
  return chooser;
}

// The message goes in as a "%s" argument, so a '%' in the text is shown literally rather than read
// as a format directive. Yes is the default response, so Enter answers Yes.
GtkWidget* NewQuestion(const QuestionOptions& options, GtkWindow* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO, "Yes", GTK_RESPONSE_YES,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

// The loop runs while start <= size so the last part after the final ';' is handled. An empty
// pattern yields one empty part, which is skipped, giving no globs. Example: " *.txt ; ;*.md"
// splits into "*.txt", "" and "*.md", giving "*.[tT][xX][tT]" and "*.[mM][dD]". Only ASCII letters
// are bracketed; other bytes are copied as they are.
std::vector<std::string> CaseInsensitiveGlobs(const std::string& pattern) {
  std::vector<std::string> globs;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find(';', start);
    if (end == std::string::npos) end = pattern.size();
    std::string part = Trim(pattern.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::string glob;
    for (char c : part) {
      if (g_ascii_isalpha(c)) {
        glob += '[';
        glob += g_ascii_tolower(c);
        glob += g_ascii_toupper(c);
        glob += ']';
      } else {
        glob += c;
      }
    }
    globs.push_back(std::move(glob));
  }
  return globs;
}

// The mutex is needed because worker threads track and untrack while CancelAll reads the set on
// the main thread.
void GtkDialogs::Track(const std::shared_ptr<Pending>& p) {
  std::lock_guard lock(mu_);
  pending_.insert(p);
}

void GtkDialogs::Untrack(const std::shared_ptr<Pending>& p) {
  std::lock_guard lock(mu_);
  pending_.erase(p);
}

// Wait always untracks on exit, so the set never keeps finished requests. Without the IsOpen
// check, a request whose posted task was skipped after Close would block forever.
void GtkDialogs::Wait(const std::shared_ptr<Pending>& p) {
  // Bounded slices: a request queued after the loop ended is never shown, so stop then.
  while (!p->done.WaitFor(kWaitSlice)) {
    if (!core_->main().IsOpen()) break;
  }
  Untrack(p);
}

// Returns an empty list when the application has ended, the chooser is cancelled or the main
// thread closes before an answer.
std::vector<std::string> GtkDialogs::OpenFiles(const OpenDialogOptions& options) {
  if (!core_->main().IsOpen()) return {};  // the application has ended
  // Already on the main thread: a nested loop runs here, so blocking on a posted task would
  // deadlock.
  if (core_->main().IsCurrent()) {
    GtkFileChooserNative* chooser = NewChooser(options, core_->DialogParent());
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      paths = ChosenPaths(GTK_FILE_CHOOSER(chooser));
    }
    g_object_unref(chooser);
    return paths;
  }
  auto p = std::make_shared<Pending>();
  Track(p);
  // Options are captured by copy because the lambda runs later, on another thread.
  core_->main().Post([core = core_, p, options] {
    GtkFileChooserNative* chooser = NewChooser(options, core->DialogParent());
    p->dialog = G_OBJECT(chooser);
    // The signal connection owns this heap copy of the shared_ptr; the destroy-notify deletes it
    // when the handler is disconnected or the chooser is finalized.
    auto* keep = new std::shared_ptr<Pending>(p);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
          if (response == GTK_RESPONSE_ACCEPT) pending->paths = ChosenPaths(GTK_FILE_CHOOSER(d));
          // Cleared before the unref so CancelAll never touches a chooser that has already been
          // released.
          pending->dialog = nullptr;
          g_object_unref(d);
          pending->done.Set();
        }),
        keep,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  Wait(p);
  // Not set means Wait stopped because the main thread closed, so the request counts as cancelled.
  if (!p->done.IsSet()) return {};
  return p->paths;
}

// Returns No when the application has ended, the dialog is dismissed any way other than Yes, or
// the main thread closes first.
Answer GtkDialogs::Question(const QuestionOptions& options) {
  if (!core_->main().IsOpen()) return Answer::kNo;  // the application has ended
  if (core_->main().IsCurrent()) {
    GtkWidget* dialog = NewQuestion(options, core_->DialogParent());
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kNo;
  }
  auto p = std::make_shared<Pending>();
  Track(p);
  core_->main().Post([core = core_, p, options] {
    GtkWidget* dialog = NewQuestion(options, core->DialogParent());
    p->dialog = G_OBJECT(dialog);
    auto* keep = new std::shared_ptr<Pending>(p);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
          pending->answer = response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kNo;
          pending->dialog = nullptr;
          // Set before the destroy, because destroying the dialog can finalize the closure and
          // free the holder that `pending` refers to.
          pending->done.Set();
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        keep,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  Wait(p);
  if (!p->done.IsSet()) return Answer::kNo;
  return p->answer;
}

// Swapping under the lock lets the dialogs be torn down without holding mu_, while waiters still
// call Untrack on the now-empty set.
void GtkDialogs::CancelAll() {
  std::set<std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  for (const auto& p : pending) {
    GObject* dialog = p->dialog;
    p->dialog = nullptr;
    if (dialog != nullptr) {
      // The response handler is disconnected first so that destroying the dialog cannot run it.
      // That disconnect also frees its shared_ptr holder; the local set keeps the Pending alive.
      g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_ID,
                                           g_signal_lookup("response", G_OBJECT_TYPE(dialog)), 0,
                                           nullptr, nullptr, nullptr);
      // A native chooser is destroyed and its creation reference dropped; a message dialog is a
      // widget and only needs gtk_widget_destroy.
      if (GTK_IS_NATIVE_DIALOG(dialog)) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
      } else {
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }
    }
    // Set even when no dialog was shown yet, so every waiter returns, with its default result if
    // nothing was answered.
    p->done.Set();
  }
}

}  // namespace velmdoc::desktop::gtk
