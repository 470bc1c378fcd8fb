#include "velto-nimbrel-core/pipeline/chat_template/render.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/tools/tool.hpp"

#include <algorithm>
#include <ctime>

namespace velto_nimbrel_core::pipeline::chat_template {
namespace {

constexpr std::string_view kBuiltinToolNames[] = {"browser",    "python",       "code_interpreter",
                                                  "web_search", "brave_search", "wolfram_alpha"};

using base::contains;
using base::replace_all;

// Mappings come out with their keys in ascending byte order.
jinja::Value to_template_value(const json::Value& v) {
    switch (v.type()) {
        case json::Value::Type::Null: return jinja::Value::none();
        case json::Value::Type::Bool: return jinja::Value(v.as_bool());
        case json::Value::Type::String: return jinja::Value(v.as_string());
        case json::Value::Type::Array: {
            std::vector<jinja::Value> items;
            items.reserve(v.size());
            for (const json::Value& e : v.as_array()) items.push_back(to_template_value(e));
            return jinja::Value::list(std::move(items));
        }
        case json::Value::Type::Object: {
            std::vector<const json::Object::Member*> members;
            for (const auto& m : v.as_object()) members.push_back(&m);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            jinja::Value d = jinja::Value::dict();
            for (const auto* m : members) d.insert(m->first, to_template_value(m->second));
            return d;
        }
        default:
            if (v.type() == json::Value::Type::Unsigned && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
                return jinja::Value(static_cast<long long>(v.as_u64()));
            if (v.is_integer() && v.type() != json::Value::Type::Unsigned) return jinja::Value(static_cast<long long>(v.as_i64()));
            return jinja::Value(v.as_f64());
    }
}

using NamedTemplates = std::vector<std::map<std::string, std::string>>;

const std::string& template_member(const std::map<std::string, std::string>& entry) {
    auto it = entry.find("template");
    if (it == entry.end()) throw base::Error("A named chat template has no `template` member");
    return it->second;
}

std::string choose_template(const NamedTemplates& list, bool has_tools) {
    const bool handles_tools = std::any_of(list.begin(), list.end(), [](const auto& e) {
        auto name = e.find("name");
        return (name != e.end() && name->second == "tool_use") || e.contains("tool_use");
    });
    if (!handles_tools && has_tools) throw base::Error("Tools were provided but this chat template does not handle tool usage");
    std::optional<std::string> choice;
    for (const auto& entry : list) {
        if (entry.empty()) continue;
        if (auto name = entry.find("name"); name != entry.end()) {
            choice = template_member(entry);
            if ((name->second == "default" && !has_tools) || (name->second == "tool_use" && has_tools)) break;
            continue;
        }
        if (auto t = entry.find("tool_use"); t != entry.end() && has_tools) {
            choice = t->second;
            break;
        }
        if (auto d = entry.find("default"); d != entry.end() && !has_tools) {
            choice = d->second;
            break;
        }
    }
    if (!choice)
        throw base::Error(
            "Chat template does not contain a `tool_use` or `default` key. Please ensure it contains at least a "
            "`default` key, although `tool_use` should be specified for using tools.");
    return *choice;
}

bool is_role(const json::Value& message, std::string_view role) {
    if (!message.is_object()) return false;
    const json::Value* r = message.find("role");
    return r != nullptr && r->is_string() && r->as_string() == role;
}

// Gemma 4 templates read call arguments as objects and tool answers folded into one user turn.
ChatMessages prepare_gemma4_messages(ChatMessages messages) {
    for (json::Value& m : messages) {
        if (!is_role(m, "assistant")) continue;
        json::Value* calls = m.find("tool_calls");
        if (calls == nullptr || !calls->is_array()) continue;
        for (json::Value& call : calls->as_array()) {
            if (!call.is_object()) continue;
            json::Value* function = call.find("function");
            if (function == nullptr || !function->is_object()) continue;
            json::Value* args = function->find("arguments");
            if (args == nullptr || !args->is_string()) continue;
            try {
                json::Value parsed = json::parse(args->as_string());
                if (parsed.is_object()) *args = std::move(parsed);
            } catch (const json::Error&) {
            }
        }
    }
    ChatMessages out;
    for (std::size_t i = 0; i < messages.size();) {
        if (!is_role(messages[i], "tool")) {
            json::Value m = std::move(messages[i]);
            if (is_role(m, "assistant") && (m.find("tool_calls") != nullptr || m.find("content") == nullptr))
                m.as_object().set("content", "");
            out.push_back(std::move(m));
            ++i;
            continue;
        }
        json::Array responses;
        for (; i < messages.size() && is_role(messages[i], "tool"); ++i) {
            const json::Value& m = messages[i];
            const json::Value* name = m.find("name");
            const json::Value* content = m.find("content");
            const std::string text = content != nullptr && content->is_string() ? content->as_string() : "";
            json::Value response;
            try {
                response = json::parse(text);
            } catch (const json::Error&) {
                response = json::Value(text);
            }
            json::Object r;
            r.set("name", name != nullptr && name->is_string() ? name->as_string() : std::string("unknown"));
            r.set("response", std::move(response));
            responses.push_back(json::Value(std::move(r)));
        }
        json::Object user;
        user.set("role", "user");
        user.set("tool_responses", json::Value(std::move(responses)));
        out.push_back(json::Value(std::move(user)));
    }
    return out;
}

bool valid_directive(std::string_view pattern, std::size_t& i) {
    static constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%+";
    ++i;
    while (i < pattern.size() && contains("-_0^#", std::string_view(&pattern[i], 1))) ++i;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
    if (i < pattern.size() && (pattern[i] == 'E' || pattern[i] == 'O')) ++i;
    return i < pattern.size() && contains(kConversions, std::string_view(&pattern[i], 1));
}

std::string_view effort_text(std::optional<ReasoningEffort> e) {
    if (!e) return "medium";
    switch (*e) {
        case ReasoningEffort::Low: return "low";
        case ReasoningEffort::High: return "high";
        default: return "medium";
    }
}

}  // namespace

std::string format_utc(std::string_view pattern, std::chrono::system_clock::time_point t) {
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '%' && !valid_directive(pattern, i))
            throw base::Error("strftime_now: invalid format string `" + std::string(pattern) + "`");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (seconds < 0) throw base::Error("The system clock reads a time before 1970-01-01");
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    const std::string fmt(pattern);
    std::string buf(256 + 8 * fmt.size(), '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    buf.resize(n);
    return buf;
}

void add_chat_template_functions(jinja::Environment& env, Clock clock) {
    env.add_function("raise_exception", [](const jinja::Arguments& args) -> jinja::Value {
        args.check_at_most(1, "raise_exception");
        throw jinja::Error(jinja::ErrorKind::InvalidOperation, args.get(0).str());
    });
    env.add_function("strftime_now", [clock](const jinja::Arguments& args) -> jinja::Value {
        args.check_at_most(1, "strftime_now");
        const jinja::Value format = args.get(0);
        if (!format.is_string()) throw jinja::Error(jinja::ErrorKind::MissingArgument, "strftime_now needs a format text");
        try {
            return jinja::Value(format_utc(format.as_string(), clock ? clock() : std::chrono::system_clock::now()));
        } catch (const jinja::Error&) {
            throw;
        } catch (const base::Error& e) {
            throw jinja::Error(jinja::ErrorKind::InvalidOperation, e.what());
        }
    });
    env.add_filter("tojson", [](const jinja::Value& input, const jinja::Arguments& args) -> jinja::Value {
        args.check_at_most(1, "tojson");
        const jinja::Value indent = args.get(0, "indent");
        int n = -1;
        if (indent.is_integer() && indent.as_integer() >= 0)
            n = static_cast<int>(std::min<std::int64_t>(indent.as_integer(), 1 << 16));
        return jinja::Value::safe_string(jinja::to_json_text(input, n));
    });
}

std::string repair_template_source(std::string source) {
    if (contains(source, "{{ meta }}")) {
        source = replace_all(source, R"({%- set meta = message.get("metadata", "") %})", "");
        source = replace_all(source, "{{ meta }}", "");
    }
    if (contains(source, "{% generation %}") && contains(source, "{% endgeneration %}")) {
        source = replace_all(source, "{% generation %}", "");
        source = replace_all(source, "{% endgeneration %}", "");
    }
    return source;
}

std::string render_chat_template(ChatTemplateRenderInputs inputs, const Clock& clock) {
    jinja::Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    options.keep_trailing_newline = false;
    jinja::Environment env(options);

    const bool has_tools = !inputs.tools.empty();
    std::string source = std::holds_alternative<std::string>(inputs.chat_template)
                             ? std::get<std::string>(inputs.chat_template)
                             : choose_template(std::get<NamedTemplates>(inputs.chat_template), has_tools);
    const bool gemma4 = contains(source, "<|tool_call>") && contains(source, "<tool_call|>");
    if (gemma4) inputs.messages = prepare_gemma4_messages(std::move(inputs.messages));

    add_chat_template_functions(env, clock);
    const jinja::Template tpl = env.compile(repair_template_source(std::move(source)), "chat_template");

    const auto now = clock ? clock() : std::chrono::system_clock::now();
    jinja::Value context = jinja::Value::dict();
    std::vector<jinja::Value> messages;
    for (const json::Value& m : inputs.messages) messages.push_back(to_template_value(m));
    auto optional_text = [](const std::optional<std::string>& t) {
        return t ? jinja::Value(*t) : jinja::Value::none();
    };
    context.insert("messages", jinja::Value::list(std::move(messages)));
    context.insert("add_generation_prompt", jinja::Value(inputs.add_generation_prompt));
    context.insert("bos_token", optional_text(inputs.bos_token));
    context.insert("eos_token", optional_text(inputs.eos_token));
    context.insert("unk_token", optional_text(inputs.unk_token));
    context.insert("date_string", jinja::Value(format_utc("%d, %B, %Y", now)));
    context.insert("enable_thinking", jinja::Value(inputs.enable_thinking.value_or(true)));
    context.insert("reasoning_effort", jinja::Value(effort_text(inputs.reasoning_effort)));
    if (has_tools) {
        std::vector<jinja::Value> tools;
        std::vector<jinja::Value> builtin;
        for (const tools::Tool& tool : tools::tools_from_json(inputs.tools)) {
            tools.push_back(to_template_value(tools::tool_to_json(tool)));
            if (std::find(std::begin(kBuiltinToolNames), std::end(kBuiltinToolNames), tool.function.name) !=
                std::end(kBuiltinToolNames))
                builtin.emplace_back(tool.function.name);
        }
        const jinja::Value list = jinja::Value::list(std::move(tools));
        context.insert("tools", list);
        context.insert("xml_tools", list);
        context.insert("builtin_tools", jinja::Value::list(std::move(builtin)));
    }
    std::string out = tpl.render(context);
    if (inputs.add_generation_prompt && gemma4 && out.ends_with("<tool_response|>")) out += "<|turn>model\n";
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::chat_template
