#pragma once
// A repository of the hub at one revision.

#include <string>
#include <string_view>

namespace hub {

enum class RepoType { Model, Dataset, Space };

class Repo {
public:
    // Throws hub::Error when the id or revision cannot name a cache folder
    // safely (empty parts, "..", backslashes, a leading "/").
    Repo(std::string id, RepoType type, std::string revision = "main");

    static Repo model(std::string id) { return Repo(std::move(id), RepoType::Model); }
    static Repo with_revision(std::string id, RepoType type, std::string revision) {
        return Repo(std::move(id), type, std::move(revision));
    }

    const std::string& id() const { return id_; }
    RepoType type() const { return type_; }
    const std::string& revision() const { return revision_; }

    // The cache folder: "models--" + id with every "/" as "--" (datasets--, spaces--).
    std::string folder_name() const;
    // Where the repository lives on the hub: "org/name", "datasets/org/name", ...
    std::string url_path() const;
    // The information request's path: "api/models/org/name", ...
    std::string api_path() const;

private:
    std::string id_;
    RepoType type_;
    std::string revision_;
};

}  // namespace hub
