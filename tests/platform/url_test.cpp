#include "tarn/platform/url.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using std::nullopt;
using Text = std::optional<std::string>;

TEST(URLParse, ComponentsAsWritten) {
    const struct {
        const char* text;
        Text scheme, user, password, host;
        std::optional<int> port;
        std::string path;
        Text query, fragment;
    } cases[] = {
        {"https://api.example.com/v1", "https", nullopt, nullopt, "api.example.com", nullopt, "/v1", nullopt, nullopt},
        {"https://t.me/x?y", "https", nullopt, nullopt, "t.me", nullopt, "/x", "y", nullopt},
        {"https://user:p%40ss@host:8443/a%20b/c?q=1&r#frag", "https", "user", "p%40ss", "host", 8443, "/a%20b/c",
         "q=1&r", "frag"},
        {"https://u@h", "https", "u", nullopt, "h", nullopt, "", nullopt, nullopt},
        {"https://:pw@h", "https", "", "pw", "h", nullopt, "", nullopt, nullopt},
        {"https://u:a:b@h/", "https", "u", "a:b", "h", nullopt, "/", nullopt, nullopt},
        {"https://[::1]:8080/p", "https", nullopt, nullopt, "::1", 8080, "/p", nullopt, nullopt},
        {"https://[2001:db8::7]/", "https", nullopt, nullopt, "2001:db8::7", nullopt, "/", nullopt, nullopt},
        {"https://a/?", "https", nullopt, nullopt, "a", nullopt, "/", "", nullopt},
        {"https://a/#", "https", nullopt, nullopt, "a", nullopt, "/", nullopt, ""},
        {"https://a?q", "https", nullopt, nullopt, "a", nullopt, "", "q", nullopt},
        {"https://a/x?q#f?/", "https", nullopt, nullopt, "a", nullopt, "/x", "q", "f?/"},
        {"https://h:/x", "https", nullopt, nullopt, "h", nullopt, "/x", nullopt, nullopt},
        {"http://h:0080", "http", nullopt, nullopt, "h", 80, "", nullopt, nullopt},
        {"http://h:65535", "http", nullopt, nullopt, "h", 65535, "", nullopt, nullopt},
        {"HTTPS://Example.COM/A", "HTTPS", nullopt, nullopt, "Example.COM", nullopt, "/A", nullopt, nullopt},
        {"file:///etc/hosts", "file", nullopt, nullopt, "", nullopt, "/etc/hosts", nullopt, nullopt},
        {"mailto:x@y.org", "mailto", nullopt, nullopt, nullopt, nullopt, "x@y.org", nullopt, nullopt},
        {"tg://resolve?domain=bot", "tg", nullopt, nullopt, "resolve", nullopt, "", "domain=bot", nullopt},
        {"//h/x", nullopt, nullopt, nullopt, "h", nullopt, "/x", nullopt, nullopt},
        {"a/b?c", nullopt, nullopt, nullopt, nullopt, nullopt, "a/b", "c", nullopt},
        {"#f", nullopt, nullopt, nullopt, nullopt, nullopt, "", nullopt, "f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->percentEncodedPath(), c.path);
        EXPECT_EQ(url->percentEncodedQuery(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(URLParse, RejectsTextThatIsNotAURIReference) {
    const char* cases[] = {
        "", "http://a b", "https://a/%zz", "https://a/%4", "https://h:99999/", "https://h:65536",
        "https://h:123456789012345678901234567890/", "https://[::1", "ht tp://x", "https://a/<x>",
        "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", "https://a/#x#y", "https://a/\\x",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(URL::parse(text), nullopt);
    }
    EXPECT_EQ(URL::parse(std::string_view("https://a/\0b", 12)), nullopt);
}

std::optional<std::vector<URLQueryItem>> items(std::initializer_list<URLQueryItem> list) {
    return std::vector<URLQueryItem>(list);
}

TEST(URLQueryItems, SplitAndDecoded) {
    using Items = std::optional<std::vector<URLQueryItem>>;
    const struct {
        const char* text;
        Items expected;
    } cases[] = {
        {"https://a/", nullopt},
        {"https://a/?", items({})},
        {"https://a/?a=1&b=2", items({{"a", "1"}, {"b", "2"}})},
        {"https://a/?a&b=", items({{"a", nullopt}, {"b", ""}})},
        {"https://a/?a=1=2", items({{"a", "1=2"}})},
        {"https://a/?=x", items({{"", "x"}})},
        {"https://a/?a&&b", items({{"a", nullopt}, {"", nullopt}, {"b", nullopt}})},
        {"https://a/?q=a+b%20c%2B", items({{"q", "a+b c+"}})},
        {"https://a/?%41%3D=%26", items({{"A=", "&"}})},
        {"https://a/?n=%D0%B4%D0%B0", items({{"n", "\xd0\xb4\xd0\xb0"}})},
        {"https://a/?a=1#b=2", items({{"a", "1"}})},
        {"https://a/?z=%00%41", items({{"z", std::string("\0A", 2)}})},  // a decoded NUL ends nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URL::parse(c.text)->queryItems(), c.expected);
    }
}

TEST(URLAppendingPath, JoinsWithOneSlashAndEncodes) {
    const struct {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"https://api.example.com/v1", "auth/login", "https://api.example.com/v1/auth/login"},
        {"https://api.example.com/v1/", "auth/login", "https://api.example.com/v1/auth/login"},
        {"https://api.example.com/v1", "/auth/login", "https://api.example.com/v1/auth/login"},
        {"https://api.example.com/v1/", "//auth/login", "https://api.example.com/v1/auth/login"},
        {"https://api.example.com", "auth/login", "https://api.example.com/auth/login"},
        {"https://api.example.com/", "auth/login", "https://api.example.com/auth/login"},
        {"https://api.example.com:8443", "me", "https://api.example.com:8443/me"},
        {"https://api.example.com/v1?x=1#top", "devices", "https://api.example.com/v1/devices?x=1#top"},
        {"https://api.example.com#top", "devices", "https://api.example.com/devices#top"},
        {"https://a/v1", "devices/a b", "https://a/v1/devices/a%20b"},
        {"https://a/v1", "q?x#y", "https://a/v1/q%3Fx%23y"},
        {"https://a/v1", "100%", "https://a/v1/100%25"},
        {"https://a/v1", "%41", "https://a/v1/%2541"},
        {"https://a/v1", "\xd0\xb4\xd0\xb0", "https://a/v1/%D0%B4%D0%B0"},
        {"https://a/v1", "a:b@c!$&'()*+,;=-._~", "https://a/v1/a:b@c!$&'()*+,;=-._~"},
        {"https://a/v1", "x\"<>\\^`{|}\x01\x7f", "https://a/v1/x%22%3C%3E%5C%5E%60%7B%7C%7D%01%7F"},
        {"https://a/v1", "x/", "https://a/v1/x/"},
        {"https://a/v1", "a//b", "https://a/v1/a//b"},
        {"https://a/v1", "", "https://a/v1/"},
        {"https://a/v1/", "", "https://a/v1/"},
        {"a", "b", "a/b"},
        {"https://a/v1?", "x", "https://a/v1/x?"},
        {"https://a?q=1", "x", "https://a/x?q=1"},
        {"https://a/v1?q#", "x/y", "https://a/v1/x/y?q#"},
        {"https://u:p@a:81/v1#f?g", "x", "https://u:p@a:81/v1/x#f?g"},
        {"/v1?q", "x", "/v1/x?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        const URL joined = URL::parse(c.base)->appendingPath(c.path);
        EXPECT_EQ(joined.absoluteString(), c.expected);
        // The result answers for its components exactly as the same text parsed afresh.
        const URL reparsed = *URL::parse(c.expected);
        EXPECT_EQ(joined.scheme(), reparsed.scheme());
        EXPECT_EQ(joined.host(), reparsed.host());
        EXPECT_EQ(joined.port(), reparsed.port());
        EXPECT_EQ(joined.percentEncodedPath(), reparsed.percentEncodedPath());
        EXPECT_EQ(joined.percentEncodedQuery(), reparsed.percentEncodedQuery());
        EXPECT_EQ(joined.fragment(), reparsed.fragment());
        EXPECT_EQ(joined.percentEncodedQuery(), URL::parse(c.base)->percentEncodedQuery());
    }
}

}  // namespace
}  // namespace tarn
