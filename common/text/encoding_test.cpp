/*
 * Exercises decode, encode and unwritable_for_plant only through their results. It checks that
 * CP1250 round-trips every byte except five, and that ASCII passes unchanged through encodings
 * that extend it while UTF-16LE is still converted. It checks that undefined bytes and unwritable
 * characters throw EncodingError, and that texts unfit for a plant file get a readable reason with
 * a character position. Finally, a second thread must get the same CP1250 bytes as the main
 * thread.
 */
#include "common/text/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace qel::text {
namespace {

TEST(Windows1250, RoundTripsItsWholeRepertoire) {
    std::string bytes;
    // The loop starts at 1, so NUL is left out, and skips the five bytes that the undefined-bytes
    // test expects to fail; that leaves 250 bytes, and decoding then encoding them must give every
    // one back.
    for (int byte = 1; byte < 256; ++byte) {
        if (byte != 0x81 && byte != 0x83 && byte != 0x88 && byte != 0x90 && byte != 0x98) {
            bytes += static_cast<char>(byte);
        }
    }
    const std::string text = decode(bytes, "CP1250");
    EXPECT_EQ(encode(text, "CP1250"), bytes);
    // A spot check of four single bytes against their expected characters, so a mapping that
    // merely survived the round trip while being wrong would still fail.
    EXPECT_EQ(decode("\x8a\x9d\xe8\x80", "CP1250"), "Šťč€");
}

TEST(Decoding, AsciiTextReadsAsItselfWhereTheEncodingExtendsAscii) {
    std::string ascii;
    for (int byte = 0; byte < 0x80; ++byte) {
        ascii += static_cast<char>(byte);
    }
    // Both spellings of the Windows code page name are expected to be accepted and to give the
    // same result.
    for (const char* encoding : {"CP1250", "windows-1250", "ISO-8859-2", "UTF-8"}) {
        EXPECT_EQ(decode(ascii, encoding), ascii) << encoding;
    }
    // Other encodings are converted even when every byte is below 0x80.
    EXPECT_EQ(decode(std::string("a\0b\0", 4), "UTF-16LE"), "ab");
    // An unknown encoding name must throw rather than pass the bytes through.
    EXPECT_THROW(decode("x", "NO-SUCH-ENCODING"), EncodingError);
}

TEST(Windows1250, UndefinedBytesFailTheDecoding) {
    for (const char* undefined : {"\x81", "\x83", "\x88", "\x90", "\x98"}) {
        try {
            decode(std::string("ok ") + undefined, "CP1250");
            // Reached only when no exception was thrown; the byte is printed as a number so the
            // failure says which one.
            FAIL() << static_cast<int>(static_cast<unsigned char>(undefined[0]));
        } catch (const EncodingError& error) {
            // The position counts bytes from 0: "ok " fills positions 0 to 2, so the undefined
            // byte is at 3.
            EXPECT_NE(std::string(error.what()).find("in position 3"), std::string::npos)
                << error.what();
        }
    }
}

TEST(Windows1250, UnrepresentableCharactersFailTheEncoding) {
    for (const std::string& text :
         {std::string("snow ☃"), std::string("Ärger ß ok, but ñ? no: 中"),
          std::string("tag \xF3\xA0\x80\x81 character"), std::string("cancel tag \xF3\xA0\x81\xBF"),
          std::string("broken \xC3(")}) {
        // Each text holds at least one character CP1250 cannot write, or a byte sequence that is
        // not UTF-8, and either must throw.
        EXPECT_THROW(encode(text, "CP1250"), EncodingError) << text;
    }
    // Ä and ß encode to single bytes, so the mixed text above fails only because of ñ and 中.
    EXPECT_EQ(encode("Ärger ß", "CP1250"), "\xc4rger \xdf");
}

TEST(PlantText, SaysWhyATextCannotGoIntoAPlantFile) {
    struct Case {
        std::string text;
        std::optional<std::string> reason;
    };
    // Positions count characters from 1, not bytes: the emoji in "Beton 😀" is the seventh
    // character, and the bad byte in "broken \xC3(" is the eighth. A line feed passes, while the
    // carriage return of "\r\n" is refused.
    const std::vector<Case> cases = {
        {"Cement CEM II/A-S 42,5 R", std::nullopt},
        {"Štěrkopísek 0/4 – praný\nřádek", std::nullopt},
        {"", std::nullopt},
        {"Beton 😀", "the character '😀' (U+1F600) at position 7"},
        {"ñ", "the character 'ñ' (U+00F1) at position 1"},
        {std::string("a\0b", 3), "a NUL character at position 2"},
        {"ab\r\nc", "a carriage return at position 3"},
        {"tag \xF3\xA0\x80\x81", "the character '\xF3\xA0\x80\x81' (U+E0001) at position 5"},
        {"broken \xC3(", "a byte that is not UTF-8 at position 8"},
        {"cut \xC5", "a byte that is not UTF-8 at position 5"},
    };
    for (const Case& text_case : cases) {
        EXPECT_EQ(unwritable_for_plant(text_case.text), text_case.reason) << text_case.text;
    }
}

TEST(Encoding, ConvertersArePerThread) {
    std::string from_thread;
    // The worker encodes at the same time as the main thread, and both must produce identical
    // bytes.
    std::thread worker([&] { from_thread = encode("žluťoučký kůň", "CP1250"); });
    const std::string here = encode("žluťoučký kůň", "CP1250");
    worker.join();
    EXPECT_EQ(from_thread, here);
    // After another thread has used a converter, an unknown name must still fail here.
    EXPECT_THROW(decode("x", "NO-SUCH-ENCODING"), EncodingError);
}

} // namespace
} // namespace qel::text
