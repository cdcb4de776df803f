/*
 * Checks that PageBuffer maps memory of the size asked for and gives it back when its last owner
 * ends. mapped() asks the system about an address without touching it, so a test can look at pages
 * after their release, when reading them would crash. pageSize() supplies sizes around a page
 * border.
 */
#include "platform/pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velto::platform {
namespace {

std::size_t pageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// Whether the page holding p is mapped in this process.
bool mapped(const void* p) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION info;
  // Only committed memory counts as mapped; a query that fails counts as unmapped.
  return ::VirtualQuery(p, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT;
#else
  // msync wants an address at the start of a page. Page sizes are powers of two, so the mask
  // clears the offset: with 4096-byte pages 0x12345 becomes 0x12000.
  auto page = reinterpret_cast<std::uintptr_t>(p) & ~(pageSize() - 1);
  return ::msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0;  // ENOMEM when unmapped
#endif
}

TEST(PageBuffer, MapsZeroedWritableMemoryOfTheAskedSize) {
  const std::size_t page = pageSize();
  // Sizes on both sides of a page border, as the system maps whole pages while size() must give
  // the bytes asked for.
  for (const std::size_t size : {std::size_t{1}, page - 1, page, page + 1, std::size_t{8 << 20} + 3}) {
    SCOPED_TRACE(size);
    auto buf = PageBuffer::map(size);
    ASSERT_TRUE(buf.ok()) << buf.error().message();
    ASSERT_NE(buf->data(), nullptr);
    EXPECT_EQ(buf->size(), size);
    EXPECT_EQ(buf->bytes().data(), buf->data());
    EXPECT_EQ(buf->bytes().size(), size);
    std::byte* first = buf->data();
    std::byte* last = buf->data() + size - 1;
    EXPECT_EQ(*first, std::byte{0});
    EXPECT_EQ(*last, std::byte{0});
    std::memset(buf->data(), 0x5a, size);  // every byte is writable
    EXPECT_EQ(*first, std::byte{0x5a});
    EXPECT_EQ(*last, std::byte{0x5a});
  }
}

TEST(PageBuffer, PagesGoBackWhenTheLastOwnerEnds) {
  // The 17 extra bytes put end on a fourth page, so the checks also cover the partly used one.
  const std::size_t size = 3 * pageSize() + 17;
  auto made = PageBuffer::map(size);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Kept as plain pointers, because made->data() is null once the buffer has been moved.
  std::byte* const pages = made->data();
  std::byte* const end = pages + size - 1;
  {
    PageBuffer a = std::move(*made);
    EXPECT_EQ(made->data(), nullptr);
    EXPECT_EQ(made->size(), 0u);

    // Moved on twice: the pages stay with the new owner, whatever the old
    // ones do.
    PageBuffer b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    auto other = PageBuffer::map(pageSize());
    ASSERT_TRUE(other.ok()) << other.error().message();
    std::byte* const otherPages = other->data();
    PageBuffer c = std::move(*other);
    c = std::move(b);  // c's own pages go back
    EXPECT_FALSE(mapped(otherPages));
    a = PageBuffer();  // an empty buffer releases nothing
    EXPECT_EQ(c.data(), pages);
    EXPECT_EQ(c.size(), size);
    EXPECT_TRUE(mapped(pages));
    EXPECT_TRUE(mapped(end));
    *end = std::byte{1};
  }
  // made is still alive here, but the move emptied it, so the pages went with c at the end of the
  // block.
  EXPECT_FALSE(mapped(pages));
  EXPECT_FALSE(mapped(end));
}

TEST(PageBuffer, EmptyAndImpossibleSizes) {
  auto none = PageBuffer::map(0);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->data(), nullptr);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_TRUE(none->bytes().empty());

  // More than any address space holds.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xffff};
  auto failed = PageBuffer::map(huge);
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().message();
  const std::string prefix = "cannot map " + std::to_string(huge) + " bytes: ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_GT(text.size(), prefix.size()) << "the system's reason is missing";
}

}  // namespace
}  // namespace velto::platform
