// The shared record catalogue: every type it describes has a name of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "record_io/record_catalogue.hpp"

TEST(RecordCatalogue, EveryDescribedTypeHasANameOfItsOwn) {
    std::map<std::string, int> seen;
    int described = 0;
    for (int type = 0; type < 256; ++type) {
        const RecordLayout* row = record_layout(static_cast<uint8_t>(type));
        if (!row || !row->name) continue;
        ++described;
        EXPECT_EQ(record_type_name(static_cast<uint8_t>(type)), std::string(row->name));
        auto [it, fresh] = seen.emplace(row->name, type);
        EXPECT_TRUE(fresh) << "types " << it->second << " and " << type << " are both " << row->name;
    }
    // The definition records 1 to 19 except the unused 0, and the events the
    // merge knows.
    for (int type : {1, 2, 13, 14, 19, 101, 103, 104, 105, 116, 119, 123, 124, 127, 128, 129})
        EXPECT_TRUE(record_type_name(static_cast<uint8_t>(type))) << type;
    EXPECT_EQ(record_type_name(0), nullptr);
    EXPECT_EQ(record_type_name(106), nullptr);
    EXPECT_GE(described, 19 + 23);
}
