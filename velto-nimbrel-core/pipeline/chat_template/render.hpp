#pragma once
// Turns a chat request into prompt text with the model's Jinja chat template.
//
//     std::string prompt = render_chat_template(inputs);            // the system clock
//     std::string fixed = render_chat_template(inputs, fixed_clock); // tests

#include "velto-nimbrel-core/pipeline/processing.hpp"

#include "platform/jinja/jinja.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace velto_nimbrel_core::pipeline::chat_template {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Registers raise_exception, strftime_now (UTC, from `clock`) and tojson.
void add_chat_template_functions(jinja::Environment& env, Clock clock);

// strftime over the UTC time `t`; throws base::Error for an unknown directive
// or a time before 1970.
std::string format_utc(std::string_view pattern, std::chrono::system_clock::time_point t);

// Throws base::Error with the chooser's message or the template engine's.
std::string render_chat_template(ChatTemplateRenderInputs inputs, const Clock& clock = {});

// The source repairs applied before compiling (metadata and generation tags).
std::string repair_template_source(std::string source);

}  // namespace velto_nimbrel_core::pipeline::chat_template
