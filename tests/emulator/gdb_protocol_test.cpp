// gdb's remote protocol as it comes from the socket: packets in any pieces, escapes,
// checksums, the interrupt byte, and the requests taken apart.
#include <gtest/gtest.h>

#include "gdb/gdb_command.h"
#include "gdb/gdb_packet.h"
#include "gdb/gdb_registers.h"

namespace emulator_test {
namespace {

using emulator::gdb::Command;
using emulator::gdb::Input;
using emulator::gdb::PacketReader;
using Kind = Command::Kind;

// Feeds bytes to one reader in slices of piece bytes and drains it after each slice, so the result
// holds each input in the order it completed. A packet that is still open when the bytes run out
// adds nothing. The last slice may be shorter, since substr stops at the end; piece must not be 0,
// or the loop would never advance.
std::vector<Input> inputs_of(const std::string& bytes, std::size_t piece) {
    PacketReader reader;
    std::vector<Input> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(std::string_view(bytes).substr(at, piece));
        // One slice can complete several inputs, so next is asked until it has none; a single call
        // per slice would leave the rest behind.
        while (std::optional<Input> input = reader.next()) {
            got.push_back(*input);
        }
    }
    return got;
}

TEST(GdbPackets, TakesPacketsInAnyPiecesAndSkipsAcknowledgements) {
    // "+" and "-" acknowledge; 0x03 between packets interrupts.
    std::string bytes = "+" + emulator::gdb::frame("g") + "+-" +
                        emulator::gdb::frame("m8048000,4") + "\x03" +
                        emulator::gdb::frame("qSupported:swbreak+");
    // The stream is 46 bytes long: pieces of 1 part even the two checksum digits, while 1000 hands
    // over all four inputs in a single feed.
    for (std::size_t piece : {1u, 2u, 5u, 1000u}) {
        std::vector<Input> got = inputs_of(bytes, piece);
        // The acknowledgements add no input of their own, so four remain: three packets and the
        // interrupt. The assertion also guards the indexing below.
        ASSERT_EQ(got.size(), 4u) << piece;
        EXPECT_EQ(got[0].payload, "g");
        EXPECT_EQ(got[1].payload, "m8048000,4");
        EXPECT_EQ(got[2].kind, Input::Kind::interrupt);
        // The last '+' belongs to the payload: it is an acknowledgement only between packets.
        EXPECT_EQ(got[3].payload, "qSupported:swbreak+");
    }
}

// The checksum is the sum of the payload's bytes modulo 256, in two hex digits: "g" is 0x67, so
// "$g#67" is right and "$g#68" is off by one. After a refused packet the reader must still deliver
// the good one behind it.
TEST(GdbPackets, RefusesWrongChecksumsCutPacketsAndOverlongOnes) {
    const struct {
        const char* what;
        std::string bytes;
        std::vector<Input::Kind> kinds;
    } cases[] = {
        {"wrong checksum", "$g#68", {Input::Kind::bad_packet}},
        {"checksum not hex", "$g#zz", {Input::Kind::bad_packet}},
        {"cut short by another packet",
         "$m80$g#67",
         {Input::Kind::bad_packet, Input::Kind::packet}},
        // Too long is one answer whatever the length; the checksum still counts.
        {"too long by a byte",
         emulator::gdb::frame(std::string(emulator::gdb::MAX_PAYLOAD + 1, 'a')) + "$g#67",
         {Input::Kind::too_long, Input::Kind::packet}},
        {"too long by escapes alone",
         emulator::gdb::frame(std::string(emulator::gdb::MAX_PAYLOAD / 2 + 1, '}') +
                              std::string(emulator::gdb::MAX_PAYLOAD / 2, 'a')),
         {Input::Kind::too_long}},
        {"too long many times over",
         emulator::gdb::frame(std::string(100000, 'a')) + "$g#67",
         {Input::Kind::too_long, Input::Kind::packet}},
        {"too long with a wrong checksum",
         "$" + std::string(100000, 'a') + "#00",
         {Input::Kind::bad_packet}},
        {"too long, cut short by another packet",
         "$" + std::string(100000, 'a') + "$g#67",
         {Input::Kind::bad_packet, Input::Kind::packet}},
        {"too long, never ended", "$" + std::string(2 * emulator::gdb::MAX_PAYLOAD + 8, 'a'), {}},
        {"as long as the stub takes",
         emulator::gdb::frame(std::string(emulator::gdb::MAX_PAYLOAD, 'a')),
         {Input::Kind::packet}},
        {"junk outside packets", "xyz$g#67", {Input::Kind::packet}},
    };
    for (const auto& c : cases) {
        // With pieces of 7, "$m80$g#67" is split just before its checksum digits, so the reader
        // must carry its state over a feed.
        std::vector<Input> got = inputs_of(c.bytes, 7);
        std::vector<Input::Kind> kinds;
        for (const Input& i : got) {
            kinds.push_back(i.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
    // A packet that never ends must not make the reader grow with it. The bound is the longest
    // legal frame: MAX_PAYLOAD bytes, each escaped into two, plus '$', '#' and two checksum
    // digits, which gives 2 * MAX_PAYLOAD + 4.
    PacketReader reader;
    reader.feed("$" + std::string(3 * emulator::gdb::MAX_PAYLOAD, 'a'));
    reader.next();
    EXPECT_LE(reader.pending(), 2 * emulator::gdb::MAX_PAYLOAD + 4) << "held without bound";
}

TEST(GdbPackets, FramesWithEscapesThatReadBackAsTheyWere) {
    // 'O' is 0x4f and 'K' is 0x4b; their sum is 0x9a.
    EXPECT_EQ(emulator::gdb::frame("OK"), "$OK#9a");
    std::string every_byte;
    for (int b = 0; b < 256; ++b) {
        every_byte += static_cast<char>(b);
    }
    std::string framed = emulator::gdb::frame(every_byte);
    // Nothing of the framing inside the frame.
    EXPECT_EQ(framed.find_first_of("$#", 1), framed.size() - 3);
    // Pieces of 3 can part an escape character from the byte it modifies.
    std::vector<Input> got = inputs_of(framed, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Input::Kind::packet);
    EXPECT_EQ(got[0].payload, every_byte);
}

TEST(GdbCommands, TakesTheRequestsApart) {
    // Numbers in requests are hex without a prefix, so the length 40 is 64 bytes.
    Command m = emulator::gdb::parse_command("m8048000,40");
    EXPECT_EQ(m.kind, Kind::read_memory);
    EXPECT_EQ(m.address, 0x8048000u);
    EXPECT_EQ(m.length, 0x40u);

    Command w = emulator::gdb::parse_command("M7fef000,2:ab01");
    EXPECT_EQ(w.kind, Kind::write_memory);
    // The length is given because a std::string built from a plain literal would end at a zero
    // byte; the data arrives decoded, two digits to a byte.
    EXPECT_EQ(w.bytes, std::string("\xab\x01", 2));

    // The address field carries the register number here. The value's bytes stay in the order
    // sent, which is the target's little-endian one: 78563412 stands for 0x12345678.
    Command p = emulator::gdb::parse_command("P8=78563412");
    EXPECT_EQ(p.kind, Kind::write_register);
    EXPECT_EQ(p.address, 8u);
    EXPECT_EQ(p.bytes, "\x78\x56\x34\x12");

    Command z = emulator::gdb::parse_command("Z0,80480a8,1");
    EXPECT_EQ(z.kind, Kind::add_breakpoint);
    EXPECT_EQ(z.address, 0x80480a8u);

    // The signal is hex too, 0b being 11, and the address to resume at follows the semicolon.
    Command c = emulator::gdb::parse_command("C0b;8048100");
    EXPECT_EQ(c.kind, Kind::resume);
    EXPECT_FALSE(c.step);
    EXPECT_EQ(c.signal, 11);
    EXPECT_EQ(c.resume_at, 0x8048100u);
    EXPECT_TRUE(emulator::gdb::parse_command("s").step);
    // Without an address resume_at stays empty, which keeps "go on from here" distinct from
    // resuming at address 0.
    EXPECT_FALSE(emulator::gdb::parse_command("s").resume_at);

    // The name of the document comes back in bytes, and the number after the comma is the length.
    Command x = emulator::gdb::parse_command("qXfer:features:read:target.xml:0,ffb");
    EXPECT_EQ(x.kind, Kind::read_features);
    EXPECT_EQ(x.bytes, "target.xml");
    EXPECT_EQ(x.length, 0xffbu);

    // Unsupported and malformed must stay apart: the stub answers the first with an empty reply,
    // which tells gdb the feature is absent, and the second with an error. "M0,1:0" has half a
    // byte of data, and "mffffffff1,1" has nine digits, too many for a 32-bit address.
    const struct {
        const char* payload;
        Kind kind;
    } kinds[] = {
        {"?", Kind::halt_reason},
        {"g", Kind::read_registers},
        {"k", Kind::kill},
        {"D;1", Kind::detach},
        {"Hg0", Kind::set_thread},
        {"qC", Kind::current_thread},
        {"qAttached:1", Kind::attached},
        {"vCont?", Kind::unsupported},
        {"", Kind::unsupported},
        {"Z2,8048000,4", Kind::unsupported},
        {"g0", Kind::malformed},
        {"m8048000", Kind::malformed},
        {"m,4", Kind::malformed},
        {"M0,1:", Kind::malformed},
        {"M0,1:0", Kind::malformed},
        {"mffffffff1,1", Kind::malformed},
        {"Z0,1", Kind::malformed},
        {"C", Kind::malformed},
        {"c1,2", Kind::malformed},
        {"qXfer:features:read:target.xml", Kind::malformed},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(emulator::gdb::parse_command(k.payload).kind, k.kind) << k.payload;
    }
}

// gdb takes the g packet apart by position, following the description, so a register out of order
// would shift the values of those after it.
TEST(GdbRegisters, TheDescriptionNamesEveryRegisterOfTheGPacketInItsOrder) {
    std::string xml = emulator::gdb::target_description();
    std::size_t at = 0;
    for (const char* name : {"\"eax\"", "\"esp\"", "\"eip\"", "\"eflags\"", "\"gs\"", "\"st0\"",
                             "\"st7\"", "\"fctrl\"", "\"fop\""}) {
        // Each search starts where the last name was found, so a name that comes too early in the
        // description counts as missing. After one miss the later names fail as well, because at
        // is then npos.
        std::size_t found = xml.find("<reg name=" + std::string(name), at);
        EXPECT_NE(found, std::string::npos) << name;
        at = found;
    }
    // Eight registers of 4 bytes precede EIP: 8 * 4 = 32.
    EXPECT_EQ(emulator::gdb::register_offset(emulator::gdb::EIP), 32u);
    // Sixteen registers of 4 bytes and eight x87 registers of 10 bytes come before FCTRL: 64 + 80
    // = 144.
    EXPECT_EQ(emulator::gdb::register_offset(emulator::gdb::FCTRL), 144u);
}

}  // namespace
}  // namespace emulator_test
