#include "dicom_estructura.h"

#include "lectura_formatos.h"

#include <cstdint>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmTag.h>
#include <gdcmVR.h>

namespace funciones::dicom {

namespace {

constexpr std::uint32_t undefined = 0xFFFFFFFFu;
constexpr int deepest_nesting = 16;
constexpr std::size_t most_elements = 1000000;

struct Element {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    char vr[2] = { 0, 0 }; // none in the implicit encoding and for items and delimiters
    std::uint32_t length = 0;
    std::size_t value = 0; // where the value starts
    [[nodiscard]] bool is(const char *name) const { return vr[0] == name[0] && vr[1] == name[1]; }
    [[nodiscard]] bool is(std::uint16_t g, std::uint16_t e) const { return group == g && element == e; }
};

ReadFailure damaged(const char *what)
{
    return reader::damaged(QStringLiteral("DICOM"), what);
}

ReadFailure no_picture()
{
    ReadFailure why;
    why.cause = ReadFailure::Cause::no_picture;
    return why;
}

ReadFailure unsupported(const char *what)
{
    return reader::unsupported(QStringLiteral("DICOM"), QLatin1String(what));
}

// The size of one value of the binary representations whose values all have one size;
// 1 for the others.
unsigned value_size(const Element &e)
{
    static const struct {
        const char *vr;
        unsigned size;
    } sizes[] = { { "US", 2 }, { "SS", 2 }, { "OW", 2 }, { "UL", 4 }, { "SL", 4 }, { "FL", 4 }, { "AT", 4 },
        { "OL", 4 }, { "OF", 4 }, { "FD", 8 }, { "SV", 8 }, { "UV", 8 }, { "OD", 8 }, { "OV", 8 } };
    for (const auto &s : sizes)
        if (e.is(s.vr))
            return s.size;
    return 1;
}

// A public attribute that the dictionary makes a sequence. In the implicit encoding
// GDCM keeps a defined-length one as bytes when reading, and parses those bytes as
// items when it makes the attributes explicit for a derived instance, where a
// malformed one stops the process on an assertion.
bool dictionary_sequence(const Element &e)
{
    if (e.group % 2 != 0)
        return false;
    return gdcm::Global::GetInstance().GetDicts().GetDictEntry(gdcm::Tag(e.group, e.element)).GetVR() == gdcm::VR::SQ;
}

class Walk {
public:
    Walk(const uchar *data, std::size_t size)
        : _data(data)
        , _size(size)
    {
    }

    Structure run()
    {
        // File meta information: explicit VR little endian, group 0002, after the
        // preamble and "DICM".
        std::size_t pos = 132;
        std::size_t group_end = 0; // where the group length says the group ends
        while (pos + 8 <= _size && le16(pos) == 0x0002) {
            Element e;
            if (!header(pos, true, &e))
                return refuse(damaged("its file meta information is malformed"));
            if (e.length == undefined || e.length > _size - e.value)
                return refuse(damaged("its file meta information is cut short"));
            if (!length_fits(e))
                return refuse(damaged("an element's length does not fit its value"));
            if (e.element == 0x0000 && e.length == 4)
                group_end = e.value + 4 + le32(e.value);
            if (e.element == 0x0010)
                _found.transfer_syntax.assign(reinterpret_cast<const char *>(_data + e.value), e.length);
            pos = e.value + e.length;
        }
        // GDCM reads the group as long as its length says, and asserts past the end.
        if (group_end != 0 && group_end != pos)
            return refuse(damaged("its file meta information has the wrong length"));
        if (pos >= _size)
            return refuse(no_picture());
        std::string &ts = _found.transfer_syntax;
        while (!ts.empty() && (ts.back() == '\0' || ts.back() == ' '))
            ts.pop_back();
        if (ts.empty())
            return refuse(damaged("it names no transfer syntax"));
        if (ts == "1.2.840.10008.1.2.1.99")
            return refuse(unsupported("the deflated transfer syntax"));
        if (ts == "1.2.840.10008.1.2.2")
            return refuse(unsupported("the big-endian transfer syntax"));
        _explicit = ts != "1.2.840.10008.1.2";
        _found.explicit_vr = _explicit;
        std::size_t end = 0;
        if (!dataset(pos, _size, false, 0, &end))
            return refuse(damaged(_problem.c_str()));
        return _found;
    }

private:
    const uchar *_data;
    std::size_t _size;
    bool _explicit = true; // the encoding of the data set being walked
    std::string _problem;
    std::size_t _elements = 0;
    Structure _found;

    Structure refuse(const ReadFailure &why)
    {
        _found.problem = why;
        return _found;
    }

    bool fail(const char *what)
    {
        if (_problem.empty())
            _problem = what;
        return false;
    }

    [[nodiscard]] std::uint16_t le16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(_data[at] | (_data[at + 1] << 8));
    }
    [[nodiscard]] std::uint32_t le32(std::size_t at) const
    {
        return std::uint32_t(le16(at)) | (std::uint32_t(le16(at + 2)) << 16);
    }

    bool header(std::size_t pos, bool explicit_vr, Element *e) const
    {
        if (pos + 8 > _size)
            return false;
        e->group = le16(pos);
        e->element = le16(pos + 2);
        if (e->group == 0xFFFE || !explicit_vr) { // items and delimiters never have a VR
            e->length = le32(pos + 4);
            e->value = pos + 8;
            return true;
        }
        e->vr[0] = static_cast<char>(_data[pos + 4]);
        e->vr[1] = static_cast<char>(_data[pos + 5]);
        // Only the standard's value representations: GDCM asserts on any other.
        static const char known[] = "AEASATCSDADSDTFLFDISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV";
        bool listed = false;
        for (std::size_t i = 0; i + 1 < sizeof known; i += 2)
            listed = listed || (known[i] == e->vr[0] && known[i + 1] == e->vr[1]);
        if (!listed)
            return false;
        static const char *const long_form[]
            = { "OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV" };
        bool long_length = false;
        for (const char *vr : long_form)
            long_length = long_length || e->is(vr);
        if (long_length) {
            if (pos + 12 > _size)
                return false;
            e->length = le32(pos + 8);
            e->value = pos + 12;
        } else {
            e->length = le16(pos + 6);
            e->value = pos + 8;
        }
        return true;
    }

    // Values have even lengths, and binary values whole numbers of their size: GDCM
    // reads one byte more than an odd length says (and loses its place in the file),
    // and rewrites a few lengths of broken writers it recognises by their tag.
    static bool length_fits(const Element &e)
    {
        return e.length == undefined || (e.length % 2 == 0 && e.length % value_size(e) == 0);
    }

    // Tags GDCM takes for the marks of known broken writers and reads in their way,
    // out of step with the file: refused.
    bool broken_writer_mark(const Element &e) const
    {
        return e.is(0x00FF, 0x4AA5) || (!_explicit && e.is(0x031E, 0x0324));
    }

    void note(const Element &e)
    {
        if (e.group != 0x0028 || e.length < 2)
            return;
        const unsigned v = le16(e.value);
        switch (e.element) {
        case 0x0002:
            _found.samples = v;
            break;
        case 0x0010:
            _found.rows = v;
            break;
        case 0x0011:
            _found.cols = v;
            break;
        case 0x0100:
            _found.bits_allocated = v;
            break;
        default:
            break;
        }
    }

    // Elements from `pos` up to `end`, which they fill exactly; or, for an item of
    // undefined length (`delimited`), up to its delimiter, which must come before
    // `end`. `next` gets the position after them.
    bool dataset(std::size_t pos, std::size_t end, bool delimited, int depth, std::size_t *next)
    {
        while (pos < end) {
            if (++_elements > most_elements)
                return fail("it holds too many elements");
            Element e;
            if (!header(pos, _explicit, &e) || e.value > end)
                return fail("an element header is cut short");
            if (e.group == 0xFFFE) {
                if (delimited && e.element == 0xE00D && e.length == 0) {
                    *next = e.value;
                    return true;
                }
                return fail("an item delimiter is misplaced");
            }
            if (broken_writer_mark(e))
                return fail("it holds an element of a broken writer's layout");
            const bool pixel_data = e.is(0x7FE0, 0x0010);
            if (pixel_data && _explicit && !e.is("OB") && !e.is("OW") && !e.is("UN"))
                return fail("the pixel data is not encoded as pixel data");
            if (e.length == undefined) {
                if (pixel_data) {
                    if (!fragments(e.value, end, &pos))
                        return false;
                    continue;
                }
                // Undefined lengths belong to sequences, an unknown one among them (read,
                // as GDCM reads it, in the implicit encoding), and to compressed pixel data.
                if (_explicit && !e.is("SQ") && !e.is("UN"))
                    return fail("an element of undefined length is not a sequence");
                if (!sequence(e.value, undefined, end, depth + 1, _explicit && e.is("SQ"), &pos))
                    return false;
                continue;
            }
            if (e.length > end - e.value)
                return fail("an element runs past the end of the file");
            if (!length_fits(e))
                return fail("an element's length does not fit its value");
            const bool items = _explicit ? e.is("SQ") : e.length > 0 && !pixel_data && dictionary_sequence(e);
            if (items) {
                if (!sequence(e.value, e.length, end, depth + 1, _explicit, &pos))
                    return false;
                continue;
            }
            if (depth == 0)
                note(e);
            pos = e.value + e.length;
        }
        if (delimited)
            return fail("an item has no end");
        *next = pos;
        return true;
    }

    // The items of a sequence starting at `pos`: `length` bytes of them, or up to the
    // sequence delimiter (which must come before `end`) for an undefined length. Their
    // data sets are in the explicit encoding when `explicit_items` says so.
    bool sequence(
        std::size_t pos, std::uint32_t length, std::size_t end, int depth, bool explicit_items, std::size_t *next)
    {
        if (depth > deepest_nesting)
            return fail("its sequences nest too deep");
        if (length != undefined && length > end - pos)
            return fail("a sequence runs past the end of the file");
        const std::size_t stop = length == undefined ? end : pos + length;
        const bool outer_explicit = _explicit;
        _explicit = explicit_items;
        const bool whole = items(pos, stop, length == undefined, depth, next);
        _explicit = outer_explicit;
        return whole;
    }

    bool items(std::size_t pos, std::size_t stop, bool delimited, int depth, std::size_t *next)
    {
        while (pos < stop) {
            if (++_elements > most_elements)
                return fail("it holds too many elements");
            Element e;
            if (!header(pos, false, &e) || e.value > stop || e.group != 0xFFFE)
                return fail("a sequence holds something other than items");
            if (e.element == 0xE0DD) {
                if (!delimited || e.length != 0)
                    return fail("a sequence delimiter is misplaced");
                *next = e.value;
                return true;
            }
            if (e.element != 0xE000)
                return fail("a sequence holds something other than items");
            if (e.length == undefined) {
                if (!dataset(e.value, stop, true, depth, &pos))
                    return false;
            } else {
                if (e.length > stop - e.value)
                    return fail("an item runs past the end of its sequence");
                std::size_t after = 0;
                if (!dataset(e.value, e.value + e.length, false, depth, &after))
                    return false;
                pos = after;
            }
        }
        if (delimited)
            return fail("a sequence has no end");
        *next = pos;
        return true;
    }

    // Compressed pixel data: the offset table and the fragments as items, then the
    // sequence delimiter, whose length must be 0 (GDCM allocates what it says).
    bool fragments(std::size_t pos, std::size_t end, std::size_t *next)
    {
        while (pos < end) {
            if (++_elements > most_elements)
                return fail("it holds too many elements");
            Element e;
            if (!header(pos, false, &e) || e.group != 0xFFFE)
                return fail("the compressed pixel data holds something other than fragments");
            if (e.element == 0xE0DD) {
                if (e.length != 0)
                    return fail("the end of the compressed pixel data has a length");
                *next = e.value;
                return true;
            }
            if (e.element != 0xE000 || e.length == undefined || e.length > end - e.value)
                return fail("a compressed fragment runs past the end of the file");
            pos = e.value + e.length;
        }
        return fail("the compressed pixel data has no end");
    }
};

} // namespace

Structure walk_structure(const uchar *data, std::size_t size)
{
    if (!data || size < 132)
        return { damaged("it is too short"), true, {}, 0, 0, 0, 0 };
    return Walk(data, size).run();
}

} // namespace funciones::dicom
