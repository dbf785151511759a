#include "window/window_channel.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "shell/capability.hpp"
#include "window/main_thread.hpp"

namespace gate {

namespace {

using nlohmann::json;

// A JavaScript string literal of any text: JSON's string form, ASCII only,
// so no character can end the literal or the script early.
std::string js_string(const std::string& text) {
  return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

struct Message {
  json id;
  std::string cmd;
  json args = json::object();
};

std::optional<Message> parse_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  auto doc = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!doc.is_object()) return std::nullopt;
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::nullopt;
  Message message{doc.value("id", json()), cmd->get<std::string>()};
  if (const auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    message.args = std::move(*args);
  }
  return message;
}

// Answers one message on the main thread, then lets the reply go.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

struct WindowChannel::Shared {
  MainWindow& window;
  ShellCommands& commands;
  std::atomic<bool> open{true};

  void deliver(const UiEvent& event) {
    if (!open || !commands.has_listener(event.name)) return;
    const std::string script = "window.__gateIpc && window.__gateIpc.event(" + js_string(event.name) + ", " +
                               js_string(event.data) + ");";
    webkit_web_view_evaluate_javascript(window.view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto self = *static_cast<std::shared_ptr<Shared>*>(data);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);

    const auto message = parse_message(value);
    if (!message) {
      answer(reply, context, BridgeReply::failure("Pesan ke stasiun harus {\"id\", \"cmd\", \"args\"}.").envelope());
      return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->window.view());
    if (uri == nullptr || !is_own_origin(uri)) {
      log_diagnostic(Level::Warn, stage::kStartup, "Perintah dari halaman di luar antarmuka operator ditolak.");
      answer(reply, context, BridgeReply::failure(not_allowed_text(message->cmd)).envelope());
      return TRUE;
    }
    self->commands.invoke(message->cmd, message->args, CallSource{true},
                          [self, reply, context](BridgeReply result) {
                            run_on_main_thread([self, reply, context, envelope = result.envelope()] {
                              // A reply to a page that is gone reaches nobody.
                              answer(reply, context, envelope);
                            });
                          });
    return TRUE;
  }
};

WindowChannel::WindowChannel(MainWindow& window, ShellCommands& commands)
    : shared_(std::make_shared<Shared>(window, commands)) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  const std::string signal = std::string("script-message-with-reply-received::") + kWindowChannelName;
  handler_ = g_signal_connect_data(content, signal.c_str(), G_CALLBACK(Shared::on_message),
                                   new std::shared_ptr<Shared>(shared_),
                                   [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
                                   GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowChannelName, nullptr);

  // A page loaded anew registers its listeners again.
  window.on_new_page([shared = shared_] { shared->commands.clear_listeners(); });
  subscription_ = commands.events().subscribe([shared = shared_](const UiEvent& event) {
    run_on_main_thread([shared, event] { shared->deliver(event); });
  });
}

WindowChannel::~WindowChannel() {
  shared_->open = false;
  shared_->commands.events().unsubscribe(subscription_);
  shared_->window.on_new_page(nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shared_->window.view());
  webkit_user_content_manager_unregister_script_message_handler(content, kWindowChannelName);
  g_signal_handler_disconnect(content, handler_);
}

}  // namespace gate
