// The JSON document and its path rules.
#include <gtest/gtest.h>

#include "proto.h"

namespace {

TEST(ProtoTest, SetCreatesIntermediateObjectsInOrder) {
    proto::CRapidJsonProto doc;
    doc.set_v("/aps/sound", std::string("default"));
    doc.set_v("/aps/mutable-content", 1);
    doc.set_v("/aps/alert/body", std::string("hi"));
    EXPECT_EQ(doc.get_str(0), R"({"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hi"}}})");
    EXPECT_EQ(doc.get_v("/aps/alert/body", ""), "hi");
    EXPECT_EQ(doc.get_int_v("/aps/mutable-content", -1), 1);
    EXPECT_EQ(doc.get_v("/aps/missing", "dflt"), "dflt");
    EXPECT_EQ(doc.get_int_v("/aps/sound", -1), -1);  // not an integer
    doc.set_v("/aps/sound", std::string("other"));  // replaced in place
    EXPECT_EQ(doc.get_str(0), R"({"aps":{"sound":"other","mutable-content":1,"alert":{"body":"hi"}}})");
}

TEST(ProtoTest, IndexedSetOnAMissingMemberGivesAOneElementArray) {
    proto::CRapidJsonProto doc;
    doc.set_v("/data", std::string());
    void* data = doc.get_node("/data");
    doc.add_v(data, "body", std::string("b"));
    doc.add_v(data, "loc-key", std::string("k"));
    doc.set_v("/registration_ids[1]", std::string("tok"));
    EXPECT_EQ(doc.get_str(0), R"({"data":{"body":"b","loc-key":"k"},"registration_ids":["tok"]})");
}

TEST(ProtoTest, NodeStaysValidAcrossLaterSets) {
    proto::CRapidJsonProto doc;
    doc.set_v("/message", std::string());
    void* message = doc.get_node("/message");
    doc.set_v("/message/data", std::string("{\"body\":\"x\"}"));
    doc.set_v("/a", 1);
    doc.set_v("/b", 2);
    doc.set_v("/c/d/e", 3);  // the root's members move; the node must not care
    doc.add_list_v(message, "token", std::string("t1"));
    doc.add_list_v(message, "token", std::string("t2"));
    doc.set_bool_v("/validate_only", false);
    EXPECT_EQ(doc.get_str(0),
              R"({"message":{"data":"{\"body\":\"x\"}","token":["t1","t2"]},"a":1,"b":2,"c":{"d":{"e":3}},"validate_only":false})");
    EXPECT_EQ(doc.get_node("/nope"), nullptr);
}

TEST(ProtoTest, EscapesOnOutputAndPassesUtf8Through) {
    proto::CRapidJsonProto doc;
    doc.set_v("/t", std::string("quote\" back\\ nl\n tab\t ctl\x01 caf\xc3\xa9 \xe6\x8e\xa8"));
    EXPECT_EQ(doc.get_str(0), "{\"t\":\"quote\\\" back\\\\ nl\\n tab\\t ctl\\u0001 caf\xc3\xa9 \xe6\x8e\xa8\"}");
    proto::CRapidJsonProto back;
    ASSERT_TRUE(back.set_str(doc.get_str(0)));
    EXPECT_EQ(back.get_v("/t", ""), doc.get_v("/t", ""));
}

// Found by fuzzing: a name with a zero byte was looked up only up to it.
TEST(ProtoTest, NamesWithAZeroByteAreWholeNames) {
    proto::CRapidJsonProto doc;
    std::string path("/a\0b/c", 6);
    ASSERT_TRUE(doc.set_v(path, std::string("v")));
    EXPECT_EQ(doc.get_v(path, "d"), "v");
    EXPECT_EQ(doc.get_v("/a/c", "d"), "d");
    ASSERT_TRUE(doc.set_v(path, std::string("w")));
    EXPECT_EQ(doc.get_str(0), std::string("{\"a\\u0000b\":{\"c\":\"w\"}}"));
}

// A service's answer cannot crash the parser or leave a document that no
// JSON text can express.
TEST(ProtoTest, DeepNestingAndHugeNumbers) {
    proto::CRapidJsonProto doc;
    std::string deep(200000, '[');
    EXPECT_FALSE(doc.set_str(deep));
    deep += std::string(200000, ']');
    EXPECT_TRUE(doc.set_str(deep));
    EXPECT_FALSE(doc.set_str("{\"a\":15532559262904999995325592629032e+299}"));  // found by fuzzing
    EXPECT_TRUE(doc.set_str("{\"a\":1.5e300}"));
}

TEST(ProtoTest, TextThatIsNotJsonIsRefused) {
    for (const char* bad : {"", "not json", "{\"a\":1", "{\"a\":1} trailing", "<html></html>"}) {
        proto::CRapidJsonProto doc;
        EXPECT_FALSE(doc.set_str(bad)) << bad;
    }
    proto::CRapidJsonProto doc;
    ASSERT_TRUE(doc.set_str(R"({"a":{"b":[1,2]},"s":"v"})"));
    EXPECT_EQ(doc.get_v("/s", ""), "v");
    EXPECT_EQ(doc.get_int_v("/a/b[1]", -1), 2);
    EXPECT_EQ(doc.get_int_v("/a/b[9]", -1), -1);
    for (const char* path : {"", "a", "/", "//", "/a[", "/a[x]", "/[1]"}) EXPECT_EQ(doc.get_v(path, "d"), "d") << path;
}

}  // namespace
