#include "platform/shell/assets.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace shell_testing;
namespace fs = std::filesystem;

const fs::path kPage = fs::path(SHELL_SOURCE_DIR) / "tests/page";

std::string encode(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

TEST(AssetTable, EntriesDecompressToTheFilesWithTheirTypes) {
    const auto& table = shell_test::assets();
    ASSERT_EQ(table.entries().size(), 3u);
    struct Case {
        const char* path;
        const char* type;
    };
    for (const Case& c : {Case{"/index.html", "text/html"}, Case{"/app.js", "text/javascript"},
                          Case{"/style.css", "text/css"}}) {
        const shell::Asset* a = table.find(c.path);
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(a->content_type, c.type);
        EXPECT_EQ(shell::decompress(*a), pv_testing::read_text(kPage / std::string(c.path).substr(1)));
        EXPECT_LT(a->brotli.size(), a->size);
    }
    EXPECT_EQ(table.find("/missing.js"), nullptr);
}

TEST(AssetTable, ContentTypesByExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    for (const Case& c : {Case{"a.html", "text/html"}, Case{"x/b.JS", "text/javascript"}, Case{"c.svg", "image/svg+xml"},
                          Case{"d.png", "image/png"}, Case{"e.jpg", "image/jpeg"}, Case{"m.json", "application/json"},
                          Case{"r.txt", "text/plain"}, Case{"f.woff", "font/woff"}, Case{"g.ttf", "font/ttf"},
                          Case{"h.eot", "application/vnd.ms-fontobject"}, Case{"noext", "application/octet-stream"}})
        EXPECT_EQ(shell::content_type_for(c.name), c.type) << c.name;
}

TEST(OwnOrigin, ServesTheTableAndFallsBackToThePage) {
    DataDir dir;
    auto app = shell::Builder().build(test_context(), headless());
    auto h = app.handle();
    const std::string page = pv_testing::read_text(kPage / "index.html");
    auto root = h.fetch("app://localhost/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, page);
    ASSERT_EQ(root.headers.size(), 1u);
    EXPECT_EQ(root.headers[0].first, "Content-Security-Policy");
    auto js = h.fetch("app://localhost/app.js?v=1");
    EXPECT_EQ(js.content_type, "text/javascript");
    EXPECT_TRUE(js.headers.empty());
    pv_testing::LogCapture log;
    auto route = h.fetch("app://localhost/settings/app-info");
    EXPECT_EQ(route.status, 200);
    EXPECT_EQ(route.content_type, "text/html");
    EXPECT_EQ(route.body, page);
    EXPECT_TRUE(log.contains("Asset `/settings/app-info` not found; fallback to /index.html"));
    EXPECT_EQ(h.fetch("https://localhost/index.html").status, 404);
}

TEST(LocalFiles, ServedOnlyInsideTheScope) {
    DataDir dir;
    auto app = shell::Builder().build(test_context(), headless());
    auto h = app.handle();
    const fs::path images = dir.path() / "images";
    fs::create_directories(images / "nested");
    pv_testing::write_text(images / "a.png", "PNG");
    pv_testing::write_text(images / "nested" / "b.png", "PNG2");
    pv_testing::write_text(dir.path() / "secret.dat", "token");
    pv_testing::TempDir outside;
    pv_testing::write_text(outside / "x.txt", "outside");
    fs::create_symlink(outside / "x.txt", images / "link.txt");
    fs::create_symlink(outside.path(), images / "dirlink");

    struct Case {
        std::string path;  // as the page writes it
        int status;
    };
    const Case cases[] = {
        {(images / "a.png").string(), 200},
        {(images / "nested" / "b.png").string(), 200},
        {(images / ".." / "secret.dat").string(), 403},
        {(images / "nested" / ".." / ".." / "secret.dat").string(), 403},
        {"../secret.dat", 403},
        {"images/a.png", 403},
        {(outside / "x.txt").string(), 403},
        {"/etc/passwd", 403},
        {(images / "link.txt").string(), 403},
        {(images / "dirlink" / "x.txt").string(), 403},
        {(images / "missing.png").string(), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = h.fetch("asset://localhost/" + encode(c.path));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.content_type, "image/png");
        }
    }
    EXPECT_EQ(h.fetch("asset://localhost/%2Fetc%2Fpasswd%00.png").status, 403);
    // Only the application's own pages are answered, a file in the scope included.
    const std::string allowed = "asset://localhost/" + encode((images / "a.png").string());
    for (const char* page : {"https://evil.example/", "about:blank", "app://localhost.evil/"})
        EXPECT_EQ(h.fetch(allowed, page).status, 403) << page;
    EXPECT_EQ(h.fetch(allowed, "app://localhost/settings").status, 200);
    // A folder granted at run time.
    pv_testing::write_text(dir.path() / "models" / "m.txt", "m");
    h.fs_scope().allow_directory(dir.path() / "models", true);
    EXPECT_EQ(h.fetch("asset://localhost/" + encode((dir.path() / "models" / "m.txt").string())).status, 200);
}

TEST(LocalFiles, PatternsThatCoverTheDiskAreRefused) {
    shell::FsScope scope;
    shell::PathVariables vars{{"APPDATA", "/tmp/app"}};
    for (const char* p : {"*/**", "/**", "/*", "$APPDATA/*.png", "relative/**", "$NOPE/**"})
        EXPECT_THROW(scope.allow_pattern(p, vars), base::Error) << p;
    DataDir dir;
    auto ctx = test_context();
    ctx.asset_scope = {"*/**"};
    EXPECT_THROW(shell::Builder().build(ctx, headless()), base::Error);
}

}  // namespace
