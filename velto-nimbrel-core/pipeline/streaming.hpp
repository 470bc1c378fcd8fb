#pragma once
// Chunk choices, finished choices and the group's sends (used by finishing
// and by the main loop's error answers).

#include "velto-nimbrel-core/sequence.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline {

// Adds a chunk choice (if any) with the group locked, and sends a chunk once
// every choice that is still going has one entry. A choice never has two
// entries in one chunk: a second entry first sends what is collected.
// Returns false when a send found the receiver gone.
bool add_chat_chunk_and_send(SequenceGroup& group, Sequence& seq, std::optional<ChatChunkChoice> choice,
                             bool finished, const std::optional<Usage>& usage, const std::string& model);
bool add_completion_chunk_and_send(SequenceGroup& group, Sequence& seq, std::optional<TextChunkChoice> choice,
                                   bool finished, const std::string& model);

// With the group locked: sends the whole answer when every choice is in.
// Throws base::Error("channel closed") when the receiver is gone.
void send_whole_answer_if_complete(SequenceGroup& group, Sequence& seq, const std::string& model);

// The whole answers as the group holds them now.
ChatCompletion chat_completion_of(const SequenceGroup& group, const Sequence& seq, const std::string& model);
TextCompletion text_completion_of(const SequenceGroup& group, const Sequence& seq, const std::string& model);

}  // namespace velto_nimbrel_core::pipeline
