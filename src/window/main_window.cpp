/*
 * Builds the operator window, a GTK top-level around one WebKit view, and serves the view's pages
 * from the shared context's assets through the application's own URI scheme. Navigation is allowed
 * only within that origin. The static signal handlers get the window as their data pointer and
 * keep its fullscreen, loaded and pending-script state up to date. A script given to after_load
 * runs at once on a loaded page or waits for load_changed to see the load finish, and script_done
 * then reports its result.
 */
#include "window/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "diagnostics/log.hpp"

namespace gate {

namespace {

// Without a ';' find gives npos and the whole text is kept; "text/html; charset=utf-8" becomes
// "text/html".
std::string_view mime_only(std::string_view media_type) { return media_type.substr(0, media_type.find(';')); }

void finish_with_asset(WebKitURISchemeRequest* request, const Asset& asset) {
  // The stream reads the bytes in place, and the null destroy function means that it never frees
  // them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset.bytes.data(),
                                                             static_cast<gssize>(asset.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The response's own content type is the bare MIME type; the full value with its parameters goes
  // into the header below.
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_only(asset.media_type)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset.media_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references made here; the request and the response hold their own for as long
  // as they still read.
  g_object_unref(response);
  g_object_unref(stream);
}

// The scheme's handler; `data` holds a reference to the context, so the
// bytes handed to WebKit outlive every request.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<std::shared_ptr<const AppContext>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_own_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the station's own origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Whatever lookup returns goes out with status 200; the origin check above is the only refusal
  // in this handler.
  finish_with_asset(request, context->assets.lookup(path != nullptr ? path : "/"));
}

// WebKit calls this when it lets go of the scheme handler, releasing the context reference that
// the constructor allocated for it.
void drop_context_reference(gpointer data) { delete static_cast<std::shared_ptr<const AppContext>*>(data); }

}  // namespace

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  // The prefix alone is not enough, because a longer host name can begin with the same text. The
  // origin followed by nothing or by "/index.html" passes; followed by ".example/" it fails.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// The GTK and WebKit signal handlers, with access to the window's state.
struct MainWindow::Signals {
  // Returning TRUE keeps GTK's default handler from destroying the window, so window_ and view_
  // stay valid until the destructor runs.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    if (window->on_close_) window->on_close_();
    return TRUE;  // the serving loop closes it
  }

  // Takes the state the window system reports, which overrides the value set_fullscreen assumed.
  // FALSE lets other handlers see the event too.
  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<MainWindow*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  // TRUE tells WebKit that the decision was made here; FALSE leaves the remaining kinds, such as
  // responses, to its default handling.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A navigation without a URI is refused like a foreign one.
        if (uri != nullptr && is_own_origin(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          log_diagnostic(Level::Warn, stage::kStartup,
                         "Jendela stasiun menolak membuka halaman di luar antarmuka operator.");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // A null result tells WebKit that no view is provided, so a page's request for a new window
  // comes to nothing.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void zoom_changed(GObject* view, GParamSpec*, gpointer) {
    auto* web_view = WEBKIT_WEB_VIEW(view);
    // Setting the level emits the same notification again, and the comparison ends that recursion:
    // 1.1 is set to 1.0, and the nested call finds 1.0 and does nothing.
    if (webkit_web_view_get_zoom_level(web_view) != 1.0) webkit_web_view_set_zoom_level(web_view, 1.0);
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
      // Cleared before the callback runs, so an after_load call made from on_new_page_ waits for
      // the new page to finish instead of running in a half-loaded one.
      window->loaded_ = false;
      if (event == WEBKIT_LOAD_COMMITTED && window->on_new_page_) window->on_new_page_();
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    window->loaded_ = true;
    if (window->pending_done_) window->run_pending_script();
  }

  static void script_done(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the callback that run_pending_script put on the heap, so it is freed on both ways
    // out.
    std::unique_ptr<std::function<void(bool, std::string)>> done(
        static_cast<std::function<void(bool, std::string)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // No value means that the script failed, for instance by throwing; the callback then gets
    // false and the error's message.
    if (value == nullptr) {
      (*done)(false, error != nullptr ? error->message : "no result");
      if (error != nullptr) g_error_free(error);
      return;
    }
    // The result is passed on as JSON text, with "null" standing in when the value has no JSON
    // form.
    char* json = jsc_value_to_json(value, 0);
    (*done)(true, json != nullptr ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
};

MainWindow::MainWindow(std::shared_ptr<const AppContext> context, const std::filesystem::path& web_data_dir,
                       std::function<void()> on_close)
    : context_(std::move(context)), on_close_(std::move(on_close)) {
  const auto& settings = context_->window;
  // Kept in named strings because the varargs call below takes bare pointers, which must stay
  // valid until it returns.
  const std::string data_dir = (web_data_dir / "data").string();
  const std::string cache_dir = (web_data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The handler gets a shared_ptr of its own on the heap, since WebKit may keep the web context
  // beyond this window's lifetime.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_scheme,
                                         new std::shared_ptr<const AppContext>(context_), drop_context_reference);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Pages from a custom scheme are not treated as a secure context unless it is registered so, and
  // web features limited to secure contexts would be missing.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings.devtools ? TRUE : FALSE,  //
      "javascript-can-open-windows-automatically", FALSE,           //
      "enable-back-forward-navigation-gestures", FALSE,             //
      nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The web context and the content manager can be set only while the view is constructed, hence
  // g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", web_settings,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  g_object_unref(web_context);

  // Connected before show() loads anything, so the first navigation already passes through these
  // handlers. They hold a bare this, so the object must keep its address while they are connected.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(Signals::zoom_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(settings.title).c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window_), std::string(context_->identity.identifier).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorations ? TRUE : FALSE);
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  // The container takes over the view's floating reference; destroying the window therefore
  // disposes of the view as well, and view_ needs no release of its own.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::window_state), this);
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    // The handlers go first, because destroying the widgets can emit signals that would reach an
    // object already being torn down.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

void MainWindow::show() {
  gtk_widget_show_all(window_);
  const std::string start = std::string(kAppOrigin) + std::string(context_->window.start_path);
  webkit_web_view_load_uri(view_, start.c_str());
}

void MainWindow::present() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

Expected<bool> MainWindow::is_fullscreen(std::string_view label) {
  // There is one window, so any label other than the configured one is an error, not a false.
  if (label != context_->window.label) return fail("Jendela " + std::string(label) + " tidak ada.");
  return fullscreen_;
}

Status MainWindow::set_fullscreen(std::string_view label, bool value) {
  if (label != context_->window.label) return fail("Jendela " + std::string(label) + " tidak ada.");
  if (value) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  // Answered as asked; the window manager's confirmation follows.
  fullscreen_ = value;
  return {};
}

void MainWindow::on_new_page(std::function<void()> callback) { on_new_page_ = std::move(callback); }

// There is one slot, so a call made before the load finishes takes the place of an earlier waiting
// one. The callback must not be empty: it is also the mark by which load_changed knows that a
// script is waiting.
void MainWindow::after_load(std::string body, std::function<void(bool ok, std::string result)> done) {
  pending_script_ = std::move(body);
  pending_done_ = std::move(done);
  if (loaded_) run_pending_script();
}

void MainWindow::run_pending_script() {
  // The result arrives after this function has returned, so the callback moves to the heap and
  // script_done becomes its owner.
  auto* done = new std::function<void(bool, std::string)>(std::move(pending_done_));
  // A moved-from std::function is not guaranteed to be empty; without this reset the next finished
  // load could run the script again.
  pending_done_ = nullptr;
  // The text is run as a function body, so it needs a return statement to give a result; -1 means
  // that it ends at its terminating zero.
  webkit_web_view_call_async_javascript_function(view_, pending_script_.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, Signals::script_done, done);
}

}  // namespace gate
