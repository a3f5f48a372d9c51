// The public headers seen from C++, against what the C compiler made of them.
#include <pxl/os2.h>
#include <pxl/os2def.h>
#include <pxl/os2dos.h>
#include <pxl/os2gpi.h>
#include <pxl/os2prf.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include "layout_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <type_traits>

namespace {

// Entry i here and entry i of the C array come from the same macro list, so they name the same
// expression.
constexpr PxlLayoutFact kCxxFacts[] = {PXL_LAYOUT_FACTS(PXL_LAYOUT_FACT_ENTRY)};

TEST(HeadersLayout, CAndCxxAgreeOnEveryTypeAndField) {
    size_t count = 0;
    const PxlLayoutFact *c = PxlLayoutFactsOfC(&count);
    std::span<const PxlLayoutFact> cFacts(c, count);
    // The loop below walks both arrays with one index, so unequal lengths must end the test before
    // it can read past the shorter one.
    ASSERT_EQ(cFacts.size(), std::size(kCxxFacts));
    for (size_t i = 0; i < cFacts.size(); ++i) {
        // Different names mean the lists are out of step and their values cannot be compared, so
        // this ends the test. A different value marks one fact and lets the remaining ones be
        // reported.
        ASSERT_STREQ(cFacts[i].expression, kCxxFacts[i].expression);
        EXPECT_EQ(cFacts[i].value, kCxxFacts[i].value) << kCxxFacts[i].expression;
    }
}

// Address-carrying arguments follow the pointer width; handles and codes stay 32 bits.
TEST(HeadersLayout, WidthsFollowTheAbi) {
    static_assert(sizeof(PXLPARAM) == sizeof(void *));
    static_assert(std::is_unsigned_v<PXLPARAM>);
    static_assert(std::is_same_v<HMODULE, uint32_t> && std::is_same_v<HGSI, uint32_t> &&
                  std::is_same_v<HBITMAP, uint32_t> && std::is_same_v<APIRET, uint32_t>);
    // decltype does not evaluate its operand, so these functions need no definition at link time.
    // is_same demands the exact signature: changing a prototype without its PFN type stops the
    // build.
    static_assert(std::is_same_v<decltype(&IfhImageProp), PFN_IfhImageProp>);
    static_assert(std::is_same_v<decltype(&IfhLoadImage), PFN_IfhLoadImage>);
    static_assert(std::is_same_v<decltype(&IfhQueryHandlerInfo), PFN_IfhQueryHandlerInfo>);
    static_assert(std::is_same_v<decltype(&IfhQueryImageInfo), PFN_IfhQueryImageInfo>);
    static_assert(std::is_same_v<decltype(&IfhSaveImage), PFN_IfhSaveImage>);
    static_assert(std::is_same_v<decltype(&IfhGetColorTable), PFN_IfhGetColorTable>);
    // The marker fills its field exactly, NUL included.
    EXPECT_EQ(std::strlen(PXL_MARKER) + 1, sizeof(HandlerLibInfo{}.marker));
}

}  // namespace
