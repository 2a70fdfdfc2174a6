// Fuzzes the readers of the parameters' binary and text forms, the field coding and the message
// log's dump file: malformed input is refused, never a crash, and what is taken codes stably.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uLogMsg.h"
#include "uParams.h"

using namespace qel::linehw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {  // a coded parameter list
            TParams list;
            if (list.DecodeAll(in, data[0] & 4)) {
                const std::string once = list.EncodeAll();
                TParams again;
                if (!again.DecodeAll(once, true)) std::abort();
                if (again.EncodeAll() != once) std::abort();
            }
            break;
        }
        case 1: {  // one parameter's text form
            TParam p;
            if (p.FromString(in)) {
                (void)p.ToString();
                (void)p.NameTypeValueStr();
                TParam copy;
                copy.Assign(&p);
                if (copy.Encode() != p.Encode()) std::abort();
            }
            break;
        }
        case 2: {  // a run of fields
            std::size_t pos = 0;
            std::string body;
            while (UnpackField(in, pos, body)) {
                if (pos > in.size()) std::abort();
                std::size_t p2 = 0;
                std::string back;
                if (!UnpackField(PackField(body), p2, back) || back != body) std::abort();
            }
            break;
        }
        default: {  // the message log's dump file
            TLogMsgFifo fifo;
            if (fifo.LoadFromBytes(in)) {
                if (fifo.Count() < 1 || fifo.Count() > TLogMsgFifo::kSize) std::abort();
                TLogMsgEntry e;
                int n = 0;
                while (fifo.Pop(e) && n < 1000) ++n;
                if (n >= TLogMsgFifo::kSize) std::abort();
                (void)fifo.SaveToBytes();
            }
            break;
        }
    }
    return 0;
}
