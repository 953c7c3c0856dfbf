// Linux: GTK 3 and WebKitGTK 4.1, loaded on first use. The tool server
// (`korvane mcp`) never needs them, and the hundred shared libraries behind a
// web view would otherwise be mapped at every start of it.
#define G_DISABLE_CAST_CHECKS 1
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "platform/window_headless.h"

namespace korvane::window {

namespace {

// Each name in these lists becomes a pointer field of Api and a symbol looked up in api(). To call
// another toolkit function, add it here first, or A() has no such field.
#define KORVANE_GLIB_FUNCTIONS(X)                                                                         \
  X(g_free) X(g_error_free) X(g_main_context_invoke) X(g_unix_fd_add) X(g_signal_connect_data)          \
  X(g_object_unref) X(g_bus_get_sync) X(g_dbus_connection_call_sync) X(g_dbus_connection_signal_subscribe) \
  X(g_variant_new) X(g_variant_get) X(g_variant_unref) X(g_variant_builder_new) X(g_variant_builder_add)  \
  X(g_variant_builder_unref) X(g_variant_type_new) X(g_variant_type_free) X(g_set_prgname)

#define KORVANE_GTK_FUNCTIONS(X)                                                                          \
  X(gtk_init_check) X(gtk_main) X(gtk_main_quit) X(gtk_window_new) X(gtk_window_set_title)              \
  X(gtk_window_set_default_size) X(gtk_window_set_geometry_hints) X(gtk_window_present)                  \
  X(gtk_window_deiconify) X(gtk_window_close) X(gtk_container_add) X(gtk_widget_show_all)                \
  X(gtk_widget_destroy) X(gtk_file_chooser_dialog_new) X(gtk_file_chooser_set_current_folder)            \
  X(gtk_file_chooser_set_create_folders) X(gtk_file_chooser_get_filename) X(gtk_dialog_run)              \
  X(gtk_window_set_destroy_with_parent)                                                                  \
  X(gtk_clipboard_get) X(gtk_clipboard_wait_for_text) X(gtk_clipboard_set_text) X(gtk_clipboard_store)

#define KORVANE_WEBKIT_FUNCTIONS(X)                                                                       \
  X(webkit_user_content_manager_new) X(webkit_web_view_new_with_user_content_manager)                   \
  X(webkit_web_view_get_settings) X(webkit_settings_set_enable_developer_extras)                         \
  X(webkit_settings_set_javascript_can_open_windows_automatically) X(webkit_web_view_set_background_color) \
  X(webkit_web_view_load_uri) X(webkit_user_script_new) X(webkit_user_content_manager_add_script)        \
  X(webkit_user_script_unref) X(webkit_navigation_policy_decision_get_navigation_action)                  \
  X(webkit_navigation_action_get_request) X(webkit_uri_request_get_uri) X(webkit_policy_decision_ignore)

// The function table for the toolkit. A pointer is null until its library has been loaded, so
// check error, and webkit for the third list, before calling through it.
struct Api {
  std::string error;  // why the toolkit is unusable; empty when loaded
  bool webkit = false;
// decltype takes the type from the header without using the function, so calls are type-checked
// while the program gains no link-time dependency on the library.
#define X(name) decltype(&::name) name = nullptr;
  KORVANE_GLIB_FUNCTIONS(X)
  KORVANE_GTK_FUNCTIONS(X)
  KORVANE_WEBKIT_FUNCTIONS(X)
#undef X
};

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& error, const char* package) {
  // F is deduced from the field passed in, so the untyped address from dlsym gets exactly the
  // signature declared in the header.
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out) error = std::string(package) + " is too old: it lacks " + name;
  return out != nullptr;
}

void* openLib(const char* soname, const char* package, std::string& error) {
  // RTLD_NOW makes an unresolvable dependency fail here, where it can be reported, and not at some
  // later call. The handle is not closed on success, since the table keeps pointing into the
  // library.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    error = std::string(package) + " is not installed (" + (why ? why : soname) + "): install " + package;
  }
  return h;
}

// GTK alone for the pickers and the clipboard; WebKit only for the window.
Api& api(bool withWebKit) {
  static Api a;
  // Two flags let a process that began with GTK alone add WebKit later. A failed load is not
  // repeated: its flag is spent, and error keeps the reason for later callers.
  static std::once_flag gtkOnce, webkitOnce;
  std::call_once(gtkOnce, [] {
    void* gtk = openLib("libgtk-3.so.0", "libgtk-3-0", a.error);
    if (!gtk) return;
#define X(name) \
  if (!resolve(gtk, #name, a.name, a.error, "libgtk-3-0")) return;
    // The GLib and GIO names are looked up through the GTK handle, which works because dlsym also
    // searches the libraries that GTK depends on.
    KORVANE_GLIB_FUNCTIONS(X)
    KORVANE_GTK_FUNCTIONS(X)
#undef X
  });
  if (withWebKit && a.error.empty()) {
    std::call_once(webkitOnce, [] {
      void* wk = openLib("libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0", a.error);
      if (!wk) return;
#define X(name) \
  if (!resolve(wk, #name, a.name, a.error, "libwebkit2gtk-4.1-0")) return;
      KORVANE_WEBKIT_FUNCTIONS(X)
#undef X
      a.webkit = true;
    });
  }
  return a;
}

// Shorthand for code that runs once startGtk() has succeeded; it does not make the WebKit pointers
// available.
Api& A() { return api(false); }

// Pickers open now (GTK thread only). Each runs a loop of its own that
// quitting the main loop does not end, so closing destroys them first.
std::set<GtkWidget*> gDialogs;
// Goes from false to true once and is not reset. Like gDialogs, it is used on the GTK thread
// without a lock.
bool gClosing = false;

void closeAll() {
  if (gClosing) return;  // a second Ctrl+C, or the window's destroy after it
  gClosing = true;
  // Destroying a dialog runs its "destroy" handler, which erases it from gDialogs. Looping over a
  // copy keeps the iterator valid.
  auto open = gDialogs;
  for (GtkWidget* d : open) A().gtk_widget_destroy(d);
  A().gtk_main_quit();
}

// GTK on a display: loads the toolkit and opens the display once.
bool startGtk(bool withWebKit, std::string* why) {
  // Checked before api(), so that a machine without a display does not load the libraries just to
  // fail.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    if (why) *why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
  }
  Api& a = api(withWebKit);
  if (!a.error.empty()) {
    if (why) *why = a.error;
    return false;
  }
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    // Comes before gtk_init_check because GTK takes the program's name from it while initialising.
    a.g_set_prgname("korvane");
    // The outcome is kept in ok: a display that could not be opened is not tried again by later
    // calls.
    ok = a.gtk_init_check(nullptr, nullptr);
  });
  if (!ok && why) *why = "the display cannot be opened (DISPLAY=" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")";
  return ok;
}

// Runs fn on the GTK thread (the main thread, inside gtk_main) and waits for it.
template <class R>
R onUi(std::function<R()> fn) {
  struct Job {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  // The future is taken before the job is handed over, because the GTK thread may finish and
  // delete the job before the next statement here runs.
  auto result = job->done.get_future();
  // If the caller already owns the main context, GLib runs the function at once, so a call from
  // the GTK thread does not wait for itself. From another thread it blocks until the loop gets to
  // the job.
  A().g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->fn());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

// Like onUi() but without waiting, so fn may run after the caller has returned. It must capture
// values, not references to the caller's locals.
void onUiAsync(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  A().g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      job);
}

// Takes ownership of s: copies it, then frees it with GLib's own allocator. Null becomes an empty
// string.
std::string takeGString(gchar* s) {
  std::string out = s ? s : "";
  if (s) A().g_free(s);
  return out;
}

class GtkShell : public Shell {
 public:
  // Null stands for browser mode, in which pickers have no parent and show() does nothing.
  explicit GtkShell(GtkWidget* window) : window_(window) {}

  bool hasWindow() const override { return window_ != nullptr; }

  Result<std::string> chooseFolder(const std::string& title, const std::string& startDir) override {
    return pick(title, startDir, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  }
  Result<std::string> chooseFile(const std::string& title, const std::string& startDir) override {
    return pick(title, startDir, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  }

  Result<std::string> clipboardText() override {
    return onUi<Result<std::string>>([]() -> Result<std::string> {
      GtkClipboard* cb = A().gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // A clipboard without text gives null, which becomes a successful empty string and not an
      // error. GTK keeps handling events while it waits, so other callbacks can run in the middle
      // of this call.
      return takeGString(A().gtk_clipboard_wait_for_text(cb));
    });
  }
  Status setClipboardText(const std::string& text) override {
    return onUi<Status>([text]() -> Status {
      GtkClipboard* cb = A().gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      A().gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      // Asks for the text to be kept by the desktop's clipboard manager, so that it can outlive
      // this process.
      A().gtk_clipboard_store(cb);
      return {};
    });
  }

  bool notificationsAvailable() override {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    GError* err = nullptr;
    // The list of capabilities is thrown away; what counts is that something answered within 2000
    // ms. The call blocks the calling thread, not the GTK thread unless that is the caller.
    GVariant* r = A().g_dbus_connection_call_sync(bus, kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities",
                                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) A().g_error_free(err);
    if (!r) return false;
    A().g_variant_unref(r);
    return true;
  }

  Status notify(const std::string& id, const std::string& title, const std::string& body) override {
    (void)id;  // the page's id; the notification service numbers its own
    GDBusConnection* bus = sessionBus();
    if (!bus) return Error("no desktop session bus to show notifications on");
    // Requested before the notification is sent, since the user can only respond after that.
    subscribeResponses(bus);
    auto* asType = A().g_variant_type_new("as");
    auto* dictType = A().g_variant_type_new("a{sv}");
    GVariantBuilder* actions = A().g_variant_builder_new(asType);
    // Actions are a flat list of key and label pairs. The key "default" is the one reported for a
    // click on the notification itself.
    A().g_variant_builder_add(actions, "s", "default");
    A().g_variant_builder_add(actions, "s", "Open");
    GVariantBuilder* hints = A().g_variant_builder_new(dictType);
    // The 0 replaces no earlier notification, the empty string names no icon, and -1 leaves the
    // display time to the service. g_variant_new reads out both builders but leaves our references
    // to them, so they are released below. The result is a floating reference that the call takes
    // over, so args is not released here.
    GVariant* args = A().g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", title.c_str(), body.c_str(), actions,
                                       hints, -1);
    A().g_variant_builder_unref(actions);
    A().g_variant_builder_unref(hints);
    A().g_variant_type_free(asType);
    A().g_variant_type_free(dictType);
    GError* err = nullptr;
    GVariant* r = A().g_dbus_connection_call_sync(bus, kNotifyName, kNotifyPath, kNotifyName, "Notify", args,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      std::string why = err ? err->message : "no answer";
      if (err) A().g_error_free(err);
      return Error("cannot show a notification: " + why);
    }
    guint32 nid = 0;
    A().g_variant_get(r, "(u)", &nid);
    A().g_variant_unref(r);
    // Locked only now, so the call above, which may take 5 seconds, does not hold up other users
    // of the fields.
    std::lock_guard<std::mutex> lk(mu_);
    ours_.insert(nid);
    return {};
  }

  void onNotificationResponse(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(mu_);
    // There is one slot: a later registration replaces the earlier one.
    response_ = std::move(fn);
  }

  void show() override {
    if (!window_) return;
    // The pointer is copied so that the queued job does not reach back into this object.
    GtkWidget* w = window_;
    onUiAsync([w] {
      A().gtk_window_deiconify(GTK_WINDOW(w));
      A().gtk_window_present(GTK_WINDOW(w));
    });
  }

  void quit() override {
    // With a window, closing it leads to its "destroy" signal and from there to closeAll().
    // Without one there is nothing to close, so closeAll() is called directly.
    GtkWidget* w = window_;
    onUiAsync([w] {
      if (w) A().gtk_window_close(GTK_WINDOW(w));
      else closeAll();
    });
  }

 private:
  static constexpr const char* kNotifyName = "org.freedesktop.Notifications";
  static constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

  // Blocks the calling thread until the user answers. The dialog runs a nested loop on the GTK
  // thread, so the window goes on working meanwhile. Cancelling and closing both give an empty
  // string, not an error.
  Result<std::string> pick(const std::string& title, const std::string& startDir, GtkFileChooserAction action,
                           const char* accept) {
    GtkWidget* parent = window_;
    return onUi<Result<std::string>>([=]() -> Result<std::string> {
      GtkWidget* d = A().gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT,
                                                     nullptr);
      A().gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
      auto* chooser = GTK_FILE_CHOOSER(d);
      A().gtk_file_chooser_set_create_folders(chooser, FALSE);
      if (!startDir.empty()) A().gtk_file_chooser_set_current_folder(chooser, startDir.c_str());
      // A picker queued before closing can get its turn after closeAll() has destroyed the open
      // ones. Run now, it would keep its own loop alive with nobody left to end it.
      if (gClosing) {
        A().gtk_widget_destroy(d);
        return std::string();
      }
      gDialogs.insert(d);
      // A destroyed dialog (closing) answers GTK_RESPONSE_NONE.
      A().g_signal_connect_data(d, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) { gDialogs.erase(w); }),
                                nullptr, nullptr, GConnectFlags(0));
      std::string chosen;
      if (A().gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT)
        chosen = takeGString(A().gtk_file_chooser_get_filename(chooser));
      // Looks the address up without touching the dialog: if closeAll() destroyed it, the handler
      // has already erased it and d must not be used again.
      if (gDialogs.count(d)) A().gtk_widget_destroy(d);
      return chosen;
    });
  }

  GDBusConnection* sessionBus() {
    std::lock_guard<std::mutex> lk(mu_);
    // Without the variable no connection is attempted. A failed attempt leaves bus_ null, so the
    // next call tries again; a successful one is kept and shared.
    if (!bus_ && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GError* err = nullptr;
      bus_ = A().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (err) A().g_error_free(err);
    }
    return bus_;
  }

  // Responses are dispatched on the GTK thread, so the subscription is made there.
  void subscribeResponses(GDBusConnection* bus) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (subscribed_) return;
      // Set under the lock before the job is queued, so two threads sending their first
      // notifications at once still subscribe only once.
      subscribed_ = true;
    }
    onUiAsync([this, bus] {
      A().g_dbus_connection_signal_subscribe(
          bus, kNotifyName, kNotifyName, "ActionInvoked", kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             gpointer self) {
            guint32 nid = 0;
            const gchar* action = nullptr;
            // "&s" borrows the string from params instead of copying it, so action must not be
            // freed.
            A().g_variant_get(params, "(u&s)", &nid, &action);
            // The callback has no captures, as a C function pointer requires; the shell arrives
            // through the user data and must still exist whenever a signal is dispatched.
            static_cast<GtkShell*>(self)->responded(nid);
          },
          this, nullptr);
    });
  }

  void responded(guint32 nid) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The service announces responses to other programs' notifications as well; only ids
      // recorded by notify() count.
      if (!ours_.count(nid)) return;
      fn = response_;
    }
    // Called after the lock is released. mu_ is not recursive, so a callback that used notify()
    // under it would deadlock.
    if (fn) fn();
  }

  // Set in the constructor and not changed, so it is read without the lock.
  GtkWidget* window_;
  std::mutex mu_;  // the fields below
  GDBusConnection* bus_ = nullptr;
  bool subscribed_ = false;
  std::set<guint32> ours_;
  std::function<void()> response_;
};

// Ctrl+C and SIGTERM end the GTK loop the way closing the window does.
void watchStopSignals(GtkWidget* window) {
  A().g_unix_fd_add(
      stopSignalFd(), G_IO_IN,
      [](gint fd, GIOCondition, gpointer w) -> gboolean {
        char buf[64];
        // The source fires for as long as the pipe has data, so leaving bytes behind would call
        // this again and again.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        // Once closing has begun the window may already be destroyed, so it is not touched;
        // closeAll() then returns at once.
        if (w && !gClosing) A().gtk_window_close(GTK_WINDOW(w));
        else closeAll();
        return G_SOURCE_CONTINUE;
      },
      window);
}

struct WindowState {
  // Must have no trailing slash: linkTarget() expects the character after it to be '/', '?' or
  // '#'.
  std::string origin;  // http://127.0.0.1:PORT
};

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // Other decisions, such as those about responses, are left to WebKit: FALSE means not handled.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* st = static_cast<WindowState*>(data);
  auto* action =
      A().webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = A().webkit_uri_request_get_uri(A().webkit_navigation_action_get_request(action));
  switch (linkTarget(uri, st->origin, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case LinkTarget::Window: return FALSE;
    case LinkTarget::SystemBrowser: (void)openUrl(uri); break;
    case LinkTarget::Nowhere: break;
  }
  // Reached for links that leave the window and for those that go nowhere. Returning TRUE without
  // this would leave WebKit waiting for a decision.
  A().webkit_policy_decision_ignore(decision);
  return TRUE;
}

// What the page's first script can rely on: it runs inside Korvane's window.
constexpr const char* kShellMarker =
    "Object.defineProperty(window, '__KORVANE_SHELL__', {value: Object.freeze({window: true, platform: 'linux'})});";

}  // namespace

bool canOpenWindow(std::string* why) {
  if (!startGtk(true, why)) return false;
  if (!api(true).webkit) {
    if (why) *why = api(true).error;
    return false;
  }
  return true;
}

Status run(const Options& opts, const std::string& url, const std::function<void(Shell&)>& startup) {
  std::string why;
  if (!canOpenWindow(&why)) return Error("cannot open the window: " + why);
  Api& a = api(true);
  // The policy handler keeps a pointer to this local, which works because gtk_main() below holds
  // this frame until the loop ends.
  WindowState st;
  auto q = url.find("/?");
  st.origin = q == std::string::npos ? url : url.substr(0, q);

  GtkWidget* win = a.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  a.gtk_window_set_title(GTK_WINDOW(win), opts.title.c_str());
  a.gtk_window_set_default_size(GTK_WINDOW(win), opts.width, opts.height);
  GdkGeometry geo{};
  geo.min_width = opts.minWidth;
  geo.min_height = opts.minHeight;
  a.gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);

  WebKitUserContentManager* content = a.webkit_user_content_manager_new();
  WebKitUserScript* marker = a.webkit_user_script_new(kShellMarker, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Added before the page is loaded, so that the marker is there when the page's own first script
  // runs. The manager holds its own reference, hence the release of ours.
  a.webkit_user_content_manager_add_script(content, marker);
  a.webkit_user_script_unref(marker);
  GtkWidget* view = a.webkit_web_view_new_with_user_content_manager(content);
  WebKitSettings* settings = a.webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  a.webkit_settings_set_enable_developer_extras(settings, FALSE);
  a.webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GdkRGBA wants 0 to 1. Dividing by 255.0 avoids integer division, which would turn 27 / 255
  // into 0 instead of about 0.106. alpha is already in that range.
  GdkRGBA bg{opts.red / 255.0, opts.green / 255.0, opts.blue / 255.0, opts.alpha};
  a.webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  a.g_signal_connect_data(view, "decide-policy", G_CALLBACK(onDecidePolicy), &st, nullptr, GConnectFlags(0));
  a.g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { closeAll(); }), nullptr,
                          nullptr, GConnectFlags(0));
  a.gtk_container_add(GTK_CONTAINER(win), view);

  GtkShell shell(win);
  // Runs before the loop starts, so work handed to the GTK thread from another thread may have to
  // wait until gtk_main().
  startup(shell);
  watchStopSignals(win);
  a.gtk_widget_show_all(win);
  a.webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  a.gtk_main();
  return {};
}

Status runWithoutWindow(const std::function<void(Shell&)>& startup, const std::function<void()>& announce) {
  // Covers both a missing display and a GTK that cannot be loaded. The reason is dropped, because
  // waiting without a desktop is a normal way to run.
  if (!startGtk(false, nullptr)) return runHeadless(startup, announce);
  // A display without our window: GTK still serves the pickers and the clipboard.
  GtkShell shell(nullptr);
  startup(shell);
  // Watching starts before announce(), so a Ctrl+C while the browser is being opened stays in the
  // pipe and ends the loop once it runs.
  watchStopSignals(nullptr);
  announce();
  A().gtk_main();
  return {};
}

}  // namespace korvane::window
