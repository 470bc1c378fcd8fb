#include "velto-nimbrel-mcp/transport.hpp"

#include "velto-nimbrel-mcp/messages.hpp"

namespace velto_nimbrel_mcp {

void ReplyRouter::expect(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (ended_) throw base::Error(*ended_);
    waiting_[id];
}

json::Value ReplyRouter::wait(std::uint64_t id, Deadline deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        auto it = waiting_.find(id);
        return (it != waiting_.end() && it->second) || ended_;
    };
    if (deadline) {
        if (!arrived_.wait_until(lock, *deadline, ready)) {
            waiting_.erase(id);
            throw DeadlinePassed();
        }
    } else {
        arrived_.wait(lock, ready);
    }
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second) {
        json::Value reply = std::move(*it->second);
        waiting_.erase(it);
        return reply;
    }
    waiting_.erase(id);
    throw base::Error(*ended_);
}

void ReplyRouter::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
}

void ReplyRouter::deliver(json::Value message) {
    const json::Value* id = message.find("id");
    if (!id || id->type() != json::Value::Type::Unsigned) return;
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id->as_u64());
    if (it == waiting_.end() || it->second) return;
    it->second = std::move(message);
    arrived_.notify_all();
}

void ReplyRouter::end(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = message;
    arrived_.notify_all();
}

}  // namespace velto_nimbrel_mcp
