#include "platform/hub/repo.hpp"

#include "platform/base/strings.hpp"
#include "platform/hub/cache.hpp"
#include "platform/hub/error.hpp"

#include <fmt/format.h>

namespace hub {

Repo::Repo(std::string id, RepoType type, std::string revision)
    : id_(std::move(id)), type_(type), revision_(std::move(revision)) {
    if (!is_safe_repo_path(id_)) throw Error(fmt::format("Invalid repository id `{}`", id_));
    if (!is_safe_repo_path(revision_)) throw Error(fmt::format("Invalid revision `{}` for `{}`", revision_, id_));
}

namespace {
std::string_view plural(RepoType type) {
    switch (type) {
        case RepoType::Model: return "models";
        case RepoType::Dataset: return "datasets";
        case RepoType::Space: return "spaces";
    }
    return "models";
}
}  // namespace

std::string Repo::folder_name() const {
    return fmt::format("{}--{}", plural(type_), base::replace_all(id_, "/", "--"));
}

std::string Repo::url_path() const {
    return type_ == RepoType::Model ? id_ : fmt::format("{}/{}", plural(type_), id_);
}

std::string Repo::api_path() const { return fmt::format("api/{}/{}", plural(type_), id_); }

}  // namespace hub
