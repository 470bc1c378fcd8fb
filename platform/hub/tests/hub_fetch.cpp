// Fetches one file through the hub client and prints its local path; used by
// the tests to run downloads in separate processes.
//
//     hub_fetch ENDPOINT CACHE_DIR REPO_ID FILE

#include "platform/hub/api.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hub_fetch ENDPOINT CACHE_DIR REPO_ID FILE\n");
        return 2;
    }
    try {
        const auto api = hub::ApiBuilder::from_cache(hub::Cache(argv[2]))
                             .with_endpoint(argv[1])
                             .with_token(std::nullopt)
                             .with_retry_delay(std::chrono::milliseconds(10))
                             .build();
        std::printf("%s\n", api.model(argv[3]).get(argv[4]).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
