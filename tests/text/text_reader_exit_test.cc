// Text readers still open when the library closes every stream at exit.
#include <string>

#include "kovra/installation.h"
#include "support.h"
#include "kovra/text/text_reader.h"

namespace kovra {
namespace {

class ReaderAtExit : public test::LibraryTest {};

TEST_F(ReaderAtExit, ClosingAllStreamsClosesTheReadersWithThem) {
  const std::string path = dir_ / "text.txt";
  test::WriteFileBytes(path, {'a', 'b', '\n'});
  TextReader* first = OpenTextReader(path.c_str());
  TextReader* second = OpenTextReader(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ReaderGetChar(first), 'a');

  CloseAllStreams();
  EXPECT_EQ(FirstOpenStream(), nullptr);
  for (const ReaderSlot& slot : ReaderTable) EXPECT_EQ(slot.inUse, 0);
  CloseAllTextReaders();  // nothing left: no stream closed twice

  TextReader* again = OpenTextReader(path.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReaderTable[0].reader, again);
  CloseTextReader(again);
}

}  // namespace
}  // namespace kovra
