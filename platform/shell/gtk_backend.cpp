// The windowed back-end: GTK 3 windows holding WebKitGTK web views. Every GTK
// and WebKit call happens on the main thread, the one that initialised GTK
// and runs the loop; other threads post work to it.

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/detail/core.hpp"
#include "platform/shell/detail/store_plugin.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <future>

namespace shell::detail {

namespace {
constexpr std::string_view kLogTarget = "shell::webview";
constexpr const char* kChannel = "shell";
constexpr const char* kWindowLabelKey = "shell-window-label";
using Json = nlohmann::ordered_json;

struct ViewData;

class GtkBackend;

// What the signal handlers of one window need.
struct ViewData {
    GtkBackend* backend;
    std::weak_ptr<AppCore> core;
    std::weak_ptr<WindowState> window;
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
};

class SystemClipboard final : public Clipboard {
public:
    explicit SystemClipboard(GtkBackend& backend) : backend_(backend) {}
    void write_text(const std::string& text) override;
    std::optional<std::string> read_text() override;
    void write_html(const std::string& html, const std::string& alt_text) override;
    void write_image(const Image& image) override;
    std::optional<Image> read_image() override;
    void clear() override;

private:
    GtkBackend& backend_;
};

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(bool automation) : automation_(automation), main_(std::this_thread::get_id()), clipboard_(*this) {}

    ~GtkBackend() override {
        if (context_) g_object_unref(context_);
    }

    bool headless() const override { return false; }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

    void post(base::UniqueFunction<void()> f) override {
        auto* job = new base::UniqueFunction<void()>(std::move(f));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* fn = static_cast<base::UniqueFunction<void()>*>(data);
                try {
                    (*fn)();
                } catch (const std::exception& e) {
                    PV_ERROR("work on the main thread failed: {}", e.what());
                }
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<base::UniqueFunction<void()>*>(data); });
    }

    // Runs `f` on the main thread and waits for it.
    template <typename F>
    auto on_main(F&& f) -> decltype(f()) {
        if (on_main_thread()) return f();
        std::promise<decltype(f())> done;
        auto result = done.get_future();
        post([&] {
            try {
                if constexpr (std::is_void_v<decltype(f())>) {
                    f();
                    done.set_value();
                } else {
                    done.set_value(f());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return result.get();
    }

    void prepare(AppCore& core) override {
        core_ = core.weak_from_this();
        product_ = core.context().product_name;
        version_ = core.context().version;
        context_ = webkit_web_context_new();
        for (const std::string& scheme : {core.context().local_scheme, core.context().asset_scheme}) {
            webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::on_scheme_request, this,
                                                   nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        }
        if (automation_) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
        }
        script_ = core.page_script();
    }

    void create_window(const std::shared_ptr<WindowState>& window, const WindowConfig& config) override {
        auto core = core_.lock();
        if (!core || !context_) base::fail("the shell is not running");
        auto* data = new ViewData{this, core_, window};

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        std::string signal = std::string("script-message-with-reply-received::") + kChannel;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkBackend::on_message), data);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", content, "is-controlled-by-automation",
                                                  automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        if (std::getenv("PV_SHELL_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        data->toplevel = toplevel;
        data->view = view;
        gtk_window_set_title(GTK_WINDOW(toplevel), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(toplevel), config.width, config.height);
        gtk_window_set_resizable(GTK_WINDOW(toplevel), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(toplevel), config.decorations);
        if (config.center) gtk_window_set_position(GTK_WINDOW(toplevel), GTK_WIN_POS_CENTER);
        if (config.maximized) gtk_window_maximize(GTK_WINDOW(toplevel));
        if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(toplevel));
        if (const auto& icon = core->context().window_icon; icon && icon->width > 0 &&
                                                            icon->rgba.size() == std::size_t(icon->width * icon->height * 4)) {
            GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                          icon->height, icon->width * 4);
            gtk_window_set_icon(GTK_WINDOW(toplevel), pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(bytes);
        }
        gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));

        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), data);
        g_signal_connect(view, "create", G_CALLBACK(&GtkBackend::on_create), data);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_process_terminated), data);
        g_signal_connect(toplevel, "configure-event", G_CALLBACK(&GtkBackend::on_configure), data);
        g_signal_connect(toplevel, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), data);
        g_signal_connect_data(toplevel, "destroy", G_CALLBACK(&GtkBackend::on_destroy), data,
                              [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));

        window->native = data;
        g_object_set_data_full(G_OBJECT(view), kWindowLabelKey, g_strdup(window->label.c_str()), g_free);
        webkit_web_view_load_uri(view, config.url.c_str());
        if (config.visible) {
            gtk_widget_show_all(toplevel);
            if (config.focused) gtk_window_present(GTK_WINDOW(toplevel));
        }
    }

    void close_window(const std::shared_ptr<WindowState>& window) override {
        auto* data = static_cast<ViewData*>(window->native);
        if (data && data->toplevel) gtk_widget_destroy(data->toplevel);
    }

    void toggle_maximize(const std::shared_ptr<WindowState>& window) override {
        auto* data = static_cast<ViewData*>(window->native);
        if (!data) return;
        if (gtk_window_is_maximized(GTK_WINDOW(data->toplevel)))
            gtk_window_unmaximize(GTK_WINDOW(data->toplevel));
        else
            gtk_window_maximize(GTK_WINDOW(data->toplevel));
    }

    void deliver_event(const std::shared_ptr<WindowState>& window, std::string_view event,
                       std::string_view payload) override {
        auto* data = static_cast<ViewData*>(window->native);
        if (!data) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "event", "s", std::string(event).c_str());
        g_variant_dict_insert(&dict, "payload", "s", std::string(payload).c_str());
        webkit_web_view_call_async_javascript_function(
            data->view, "window.__SHELL_INTERNALS__ && window.__SHELL_INTERNALS__.dispatch(event, payload);", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    int run_loop() override {
        if (!quit_requested_) gtk_main();
        return code_;
    }

    void quit(int code) override {
        auto stop = [this, code] {
            if (quit_requested_) return;
            quit_requested_ = true;
            code_ = code;
            if (gtk_main_level() > 0) gtk_main_quit();
        };
        if (on_main_thread()) stop();
        else post(stop);
    }

    void capture_png(const std::shared_ptr<WindowState>& window, const std::filesystem::path& file) override {
        auto* data = static_cast<ViewData*>(window->native);
        if (!data) base::fail("window {} is not on the screen", window->label);
        // Let pending drawing reach the screen before reading it back.
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        GdkWindow* gdk = gtk_widget_get_window(data->toplevel);
        if (!gdk) base::fail("window {} is not on the screen", window->label);
        int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
        if (!pixbuf) base::fail("cannot read window {} from the screen", window->label);
        GError* error = nullptr;
        gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!ok) {
            std::string reason = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            base::fail("cannot write {}: {}", file.string(), reason);
        }
    }

    Clipboard& clipboard() override { return clipboard_; }

private:
    static std::shared_ptr<WindowState> window_of(ViewData* data) { return data->window.lock(); }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer user) {
        auto* data = static_cast<ViewData*>(user);
        auto core = data->core.lock();
        auto window = window_of(data);
        if (!core || !window) {
            webkit_script_message_reply_return_error_message(reply, "the application is closing");
            return TRUE;
        }
        char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        const std::string text = raw ? raw : "";
        g_free(raw);
        // Outside input: read first under the JSON reader's nesting budget, so
        // that nothing below (the re-encoding included) recurses without bound.
        try {
            json::parse(text);
        } catch (const json::Error& e) {
            const std::string error = "malformed bridge message: " + std::string(e.what());
            webkit_script_message_reply_return_error_message(reply, error.c_str());
            return TRUE;
        }
        Json message = Json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
            return TRUE;
        }
        std::string payload;
        bool bytes = false;
        try {
            if (message.contains("bytes") && message["bytes"].is_string()) {
                payload = base64_decode(message["bytes"].get<std::string>());
                bytes = true;
            } else if (message.contains("payload")) {
                payload = message["payload"].dump(-1, ' ', false, Json::error_handler_t::replace);
            }
        } catch (const std::exception& e) {
            webkit_script_message_reply_return_error_message(reply, e.what());
            return TRUE;
        }
        CallSource source;
        source.window_label = window->label;
        // The committed page, not the address of a navigation still under way:
        // a page on its way out must not speak for the one coming in.
        source.url = window->current_url();
        source.local = core->is_local_url(source.url);

        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        GtkBackend* backend = data->backend;
        std::string command = message["cmd"].get<std::string>();
        auto respond = [backend, js, reply, command](Answer answer) {
            if (!Json::accept(answer.json)) {
                answer = Answer{false, json_string("command " + command + " answered with a value that is not JSON")};
            }
            std::string envelope = answer.ok ? "{\"ok\":true,\"value\":" + answer.json + "}"
                                             : "{\"ok\":false,\"error\":" + answer.json + "}";
            auto send = [js, reply, envelope = std::move(envelope)] {
                JSCValue* v = jsc_value_new_string(js, envelope.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            };
            if (backend->on_main_thread()) send();
            else backend->post(std::move(send));
        };
        core->deliver(std::move(source), std::move(command), std::move(payload), bytes, std::move(respond));
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer user) {
        auto* self = static_cast<GtkBackend*>(user);
        auto core = self->core_.lock();
        if (!core) return;
        g_object_ref(request);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        // The committed page of the asking view; none for a request without one.
        std::string page;
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
            const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWindowLabelKey));
            if (auto window = label ? core->find_window(label) : nullptr) page = window->current_url();
        }
        // Decompressing and reading files happens off the main thread.
        runtime::spawn([self, core, request, uri, page] {
            auto response = std::make_shared<Response>(core->serve(uri, page));
            self->post([request, response] {
                GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
                GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
                WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(response->body.size()));
                webkit_uri_scheme_response_set_status(r, guint(response->status), nullptr);
                webkit_uri_scheme_response_set_content_type(r, response->content_type.c_str());
                SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                for (const auto& [name, value] : response->headers)
                    soup_message_headers_append(headers, name.c_str(), value.c_str());
                webkit_uri_scheme_response_set_http_headers(r, headers);
                webkit_uri_scheme_request_finish_with_response(request, r);
                g_object_unref(r);
                g_object_unref(stream);
                g_bytes_unref(bytes);
                g_object_unref(request);
            });
        });
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto window = window_of(static_cast<ViewData*>(user));
        if (!window) return;
        const char* uri = webkit_web_view_get_uri(view);
        std::lock_guard lock(window->mutex);
        window->url = uri ? uri : "";
        window->listeners.clear();  // a new page keeps none of the old page's listeners
    }

    // Pages do not open windows of their own.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer user) {
        auto window = window_of(static_cast<ViewData*>(user));
        PV_ERROR("the web process of window {} ended ({})", window ? window->label : "?",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    }

    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer user) {
        auto window = window_of(static_cast<ViewData*>(user));
        if (!window) return FALSE;
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
        std::lock_guard lock(window->mutex);
        window->width = w;
        window->height = h;
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer user) {
        auto window = window_of(static_cast<ViewData*>(user));
        if (!window) return FALSE;
        std::lock_guard lock(window->mutex);
        window->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer user) {
        auto* data = static_cast<ViewData*>(user);
        auto window = window_of(data);
        auto core = data->core.lock();
        if (window) window->native = nullptr;
        data->toplevel = nullptr;
        if (core && window) core->window_closed(window);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
        auto* self = static_cast<GtkBackend*>(user);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->product_.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(self->version_.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_automation_view), self);
        PV_DEBUG("automation session {} started", webkit_automation_session_get_id(session));
    }

    // The driver's browsing context is the application's first window.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer user) {
        auto* self = static_cast<GtkBackend*>(user);
        auto core = self->core_.lock();
        if (!core) return nullptr;
        std::shared_ptr<WindowState> first;
        for (const auto& config : core->context().windows)
            if ((first = core->find_window(config.label))) break;
        if (!first) {
            auto all = core->all_windows();
            if (all.empty()) return nullptr;
            first = all.front();
        }
        auto* data = static_cast<ViewData*>(first->native);
        return data ? data->view : nullptr;
    }

    friend class SystemClipboard;
    bool automation_;
    std::thread::id main_;
    std::weak_ptr<AppCore> core_;
    WebKitWebContext* context_ = nullptr;
    std::string script_;
    std::string product_, version_;
    bool quit_requested_ = false;
    int code_ = 0;
    SystemClipboard clipboard_;
};

// ---- clipboard through GTK, on the main thread


::GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void SystemClipboard::write_text(const std::string& text) {
    backend_.on_main([&] { gtk_clipboard_set_text(system_clipboard(), text.c_str(), int(text.size())); });
}

std::optional<std::string> SystemClipboard::read_text() {
    return backend_.on_main([&]() -> std::optional<std::string> {
        gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
        if (!text) return std::nullopt;
        std::string out(text);
        g_free(text);
        return out;
    });
}

void SystemClipboard::write_html(const std::string& html, const std::string& alt_text) {
    backend_.on_main([&] {
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, 0},
                                                 {const_cast<gchar*>("UTF8_STRING"), 0, 1},
                                                 {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
                                                 {const_cast<gchar*>("text/plain"), 0, 1}};
        auto* both = new std::pair<std::string, std::string>(html, alt_text.empty() ? html : alt_text);
        gtk_clipboard_set_with_data(
            system_clipboard(), targets, G_N_ELEMENTS(targets),
            [](::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
                auto* p = static_cast<std::pair<std::string, std::string>*>(data);
                const std::string& text = info == 0 ? p->first : p->second;
                gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                       reinterpret_cast<const guchar*>(text.data()), int(text.size()));
            },
            [](::GtkClipboard*, gpointer data) { delete static_cast<std::pair<std::string, std::string>*>(data); },
            both);
    });
}

void SystemClipboard::write_image(const Image& image) {
    backend_.on_main([&] {
        GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                      image.width * 4);
        gtk_clipboard_set_image(system_clipboard(), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    });
}

std::optional<Image> SystemClipboard::read_image() {
    return backend_.on_main([&]() -> std::optional<Image> {
        GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(system_clipboard());
        if (!pixbuf) return std::nullopt;
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        Image image;
        image.width = gdk_pixbuf_get_width(rgba);
        image.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        for (int y = 0; y < image.height; ++y)
            image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
        g_object_unref(rgba);
        g_object_unref(pixbuf);
        return image;
    });
}

void SystemClipboard::clear() {
    backend_.on_main([&] { gtk_clipboard_clear(system_clipboard()); });
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(bool automation) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return nullptr;
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkBackend>(automation);
}

}  // namespace shell::detail
