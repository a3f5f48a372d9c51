// The test handler libraries answer what their build parameters say and record what they
// received; later tests rely on both.
#include "registry_testing.h"
#include "testhandler_log.h"

#include <pxl/os2dos.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>

#include <string>
#include <vector>

using namespace registry_testing;

namespace {

// Loads test handler libraries through the module loader, calls their entry points by name and
// compares both the answers and the log that each library keeps of its calls. One test follows the
// query for handler records, first for the count and then for the filling; the other makes five
// image calls over a memory stream. Each case loads its own Module, asserts that the load worked,
// makes its calls and reads the log last. The log comes from the library itself, so it has to be
// read while the Module is alive.
class Module {
public:
    explicit Module(const std::string &name) {
        char error[256] = {};
        // The result is kept for the caller to assert through rc(), because a fatal assertion
        // cannot be used in a constructor.
        rc_ = DosLoadModule(error, sizeof error, TestHandler(name).c_str(), &h_);
    }
    ~Module() {
        // Skips a module that did not load. Pointers obtained from Proc must not be called after
        // this.
        if (h_) DosFreeModule(h_);
    }
    // A copy would free the same handle twice.
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    APIRET rc() const { return rc_; }
    // F has to be the exact pointer type of the entry, since the casts check nothing. The lookup
    // uses EXPECT because ASSERT cannot be used in a function that returns a value.
    template <typename F>
    F Proc(const char *name) const {
        PFN pfn = nullptr;
        EXPECT_EQ(DosQueryProcAddr(h_, 0, name, &pfn), NO_ERROR) << name;
        return reinterpret_cast<F>(reinterpret_cast<void *>(pfn));
    }
    // Asks for the number of calls with a null buffer, then fetches them and cuts the vector to
    // what the second query returned.
    std::vector<TestHandlerCall> Log() const {
        auto query = Proc<PFN_TestHandlerQueryLog>("TestHandlerQueryLog");
        std::vector<TestHandlerCall> calls(query(nullptr, 0));
        calls.resize(query(calls.data(), static_cast<ULONG>(calls.size())));
        return calls;
    }

private:
    HMODULE h_ = NULLHANDLE;
    APIRET rc_ = 0;
};

// The two calls may disagree, hence counted and filled: th_broken counts 2, then reports 3 but
// writes 2 records. The length of names gives the number written.
struct DescribeCase {
    const char *library;
    USHORT counted;    // the count call's answer
    // A failing count call still stores its count: th_count_fails returns 0xFE04 and answers 2.
    APIRET countRc;
    USHORT filled;     // *count after the fill call
    APIRET fillRc;
    std::vector<std::string> names;
    std::vector<std::string> signatures;  // the record's bytes (at most 16)
    // The length as reported, which can exceed the 16 bytes a record stores, as the 20 of
    // th_broken does.
    std::vector<ULONG> signatureLengths;
};

TEST(TestHandlerFixture, DescribesItsHandlersThroughTheTwoCallProtocol) {
    // Pushed byte by byte, since the first byte is 0 and a plain literal would end there.
    std::string sig20;
    for (int i = 0; i < 16; ++i) sig20.push_back(static_cast<char>(i));
    const DescribeCase cases[] = {
        {"th_two", 2, 0, 2, 0, {"th_two handler 1", "th_two handler 2"}, {"th_two.1", "th_two.2"},
         {8, 8}},
        {"th_three", 3, 0, 3, 0,
         {"th_three handler 1", "th_three handler 2", "th_three handler 3"},
         {"th_three.1", "th_three.2", "th_three.3"}, {10, 10, 10}},
        {"th_zero", 0, 0, 0, 0, {}, {}, {}},
        {"th_broken", 2, 0, 3, 0, {"semi;colon", "two;semi;colons"}, {sig20, sig20}, {20, 20}},
        {"th_picky", 2, 0, 2, 0, {"th_picky handler 1", "th_picky handler 2"}, {"PK", "PQR"},
         {2, 3}},
        {"th_count_fails", 2, 0xFE04, 2, 0, {"th_count_fails handler 1", "th_count_fails handler 2"},
         {"th_count_fails.1", "th_count_fails.2"}, {16, 16}},
        {"th_fill_fails", 2, 0, 2, 0xFE05, {"th_fill_fails handler 1", "th_fill_fails handler 2"},
         {"th_fill_fails.1", "th_fill_fails.2"}, {15, 15}},
    };
    for (const DescribeCase &c : cases) {
        SCOPED_TRACE(c.library);
        Module m(c.library);
        ASSERT_EQ(m.rc(), NO_ERROR);
        auto query = m.Proc<PFN_IfhQueryHandlerInfo>("IfhQueryHandlerInfo");
        // A start value that no case expects back, so a count call that stores nothing is noticed.
        // The log must also show it as the count received.
        USHORT count = 0xBEEF;
        EXPECT_EQ(query(&count, nullptr), c.countRc);
        EXPECT_EQ(count, c.counted);

        // A block of exactly the counted records, with a guard record after it.
        std::vector<HandlerInfo> block(count + 1u);
        // The pattern makes writes into the guard visible. For th_zero the block is the guard
        // record alone.
        std::memset(block.data(), 0xCD, block.size() * sizeof(HandlerInfo));
        EXPECT_EQ(query(&count, block.data()), c.fillRc);
        EXPECT_EQ(count, c.filled);
        // This matters most for th_broken, which answers 3 for a block of 2 and yet must not write
        // a third record.
        const auto *guard = reinterpret_cast<const unsigned char *>(&block[c.counted]);
        EXPECT_EQ(std::count(guard, guard + sizeof(HandlerInfo), 0xCD),
                  static_cast<std::ptrdiff_t>(sizeof(HandlerInfo)));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const HandlerInfo &r = block[i];
            EXPECT_STREQ(r.name, c.names[i].c_str());
            // The library numbers its own handlers from 1 and gives them handlerData 100, 200 and
            // so on.
            EXPECT_EQ(r.handlerId, i + 1);
            EXPECT_EQ(r.handlerData, (i + 1) * 100);
            EXPECT_EQ(r.signatureLength, c.signatureLengths[i]);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.signature),
                                  std::min<ULONG>(r.signatureLength, 16)),
                      c.signatures[i]);
        }

        auto log = m.Log();
        // Just the two queries above are logged; reading the log adds no record to it.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].seq, 1u);
        EXPECT_EQ(log[0].entry, static_cast<ULONG>(TH_ENTRY_QUERY_HANDLER_INFO));
        // Arguments are logged raw, so a pointer is compared by its address.
        EXPECT_EQ(log[0].args[0], reinterpret_cast<PXLPARAM>(&count));
        EXPECT_EQ(log[0].args[1], 0u);
        EXPECT_EQ(log[0].countIn, 0xBEEF);
        EXPECT_EQ(log[0].result, c.countRc);
        EXPECT_EQ(log[1].seq, 2u);
        EXPECT_EQ(log[1].args[1], reinterpret_cast<PXLPARAM>(block.data()));
        EXPECT_EQ(log[1].countIn, c.counted);
        EXPECT_EQ(log[1].countOut, c.filled);
        EXPECT_EQ(log[1].recordsWritten, static_cast<ULONG>(c.names.size()));
    }
}

// th_picky compares the start of the stream with its signatures PK and PQR. PKZIP and PQRS match,
// while P matches neither, so load and info answer 0xFF07. The save, prop and color results stay 0
// for all three streams.
TEST(TestHandlerFixture, ImageCallsAnswerTheirResultsAndRecordTheirArguments) {
    struct Case {
        const char *library;
        std::string stream;
        APIRET load, info, save, prop, color;
    } cases[] = {
        {"th_two", "anything", 0, 0, 0, 0, 0},
        {"th_declines", "anything", 0xFF07, 0xFF07, 0xFE03, 0xFE04, 0xFE01},
        {"th_picky", "PQRS", 0, 0, 0, 0, 0},
        {"th_picky", "PKZIP", 0, 0, 0, 0, 0},
        {"th_picky", "P", 0xFF07, 0xFF07, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + c.stream);
        Module m(c.library);
        ASSERT_EQ(m.rc(), NO_ERROR);
        // Makes the calls below start at seq 1, even where an earlier case used the same library,
        // as the three th_picky cases do.
        m.Proc<PFN_TestHandlerClearLog>("TestHandlerClearLog")();
        HGSI stream = NULLHANDLE;
        ASSERT_EQ(GsiOpenMemory(c.stream.data(), static_cast<ULONG>(c.stream.size()),
                                GSI_MEM_READONLY, nullptr, &stream),
                  NO_ERROR);

        // Distinct values, so that the log shows which pointer each one was read through.
        USHORT handlerId = 7, param1 = 11, param2 = 22;
        HBITMAP bitmap = 33;
        LoadImageBlock load{};
        load.stream = stream;
        load.pHandlerId = &handlerId;
        load.pLoadParam1 = &param1;
        load.pLoadParam2 = &param2;
        load.pBitmap = &bitmap;
        EXPECT_EQ(m.Proc<PFN_IfhLoadImage>("IfhLoadImage")(&load), c.load);
        EXPECT_EQ(m.Proc<PFN_IfhQueryImageInfo>("IfhQueryImageInfo")(stream, 5, &bitmap), c.info);
        SaveImageBlock save{};
        save.handlerId = 9;
        EXPECT_EQ(m.Proc<PFN_IfhSaveImage>("IfhSaveImage")(&save), c.save);
        EXPECT_EQ(m.Proc<PFN_IfhImageProp>("IfhImageProp")(1, 2, 3, 4, 5, 0), c.prop);
        LoadImageBlock colors{};
        colors.stream = stream;
        EXPECT_EQ(m.Proc<PFN_IfhGetColorTable>("IfhGetColorTable")(&colors, 8, 0, &bitmap),
                  c.color);
        // Starts away from 0, so that a query that stores nothing cannot pass.
        ULONG pos = 99;
        EXPECT_EQ(GsiQueryPos(stream, &pos), NO_ERROR);
        EXPECT_EQ(pos, 0u);  // a signature check sets the stream back
        GsiClose(stream);

        auto log = m.Log();
        ASSERT_EQ(log.size(), 5u);
        // In the order of the calls above, since the log is compared index by index.
        const ULONG entries[] = {TH_ENTRY_LOAD_IMAGE, TH_ENTRY_QUERY_IMAGE_INFO,
                                 TH_ENTRY_SAVE_IMAGE, TH_ENTRY_IMAGE_PROP,
                                 TH_ENTRY_GET_COLOR_TABLE};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(log[i].seq, i + 1);
            EXPECT_EQ(log[i].entry, entries[i]);
        }
        EXPECT_EQ(log[0].blockBytes, sizeof(LoadImageBlock));
        // Compares the whole block as logged with the local one, so load must not be changed
        // between its call and this line.
        EXPECT_EQ(std::memcmp(log[0].block, &load, sizeof load), 0);
        EXPECT_EQ(log[0].handlerIdValue, 7);
        EXPECT_EQ(log[0].loadParam1Value, 11);
        EXPECT_EQ(log[0].loadParam2Value, 22);
        EXPECT_EQ(log[0].bitmapValue, 33u);
        EXPECT_EQ(log[1].args[0], stream);
        EXPECT_EQ(log[1].args[1], 5u);
        EXPECT_EQ(log[1].args[2], reinterpret_cast<PXLPARAM>(&bitmap));
        EXPECT_EQ(log[2].blockBytes, sizeof(SaveImageBlock));
        EXPECT_EQ(std::memcmp(log[2].block, &save, sizeof save), 0);
        // The arguments were 1 to 5 and then 0, so index 2 holds 3 and index 5 holds 0.
        for (ULONG a = 0; a < 6; ++a) EXPECT_EQ(log[3].args[a], a < 5 ? a + 1 : 0u);
        EXPECT_EQ(log[4].args[1], 8u);
        EXPECT_EQ(log[4].handlerIdValue, 0);  // the colour block's pointers are null
    }
}

}  // namespace
