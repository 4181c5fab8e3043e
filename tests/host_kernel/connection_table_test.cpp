// The server's connection table: the counts of each role follow every change of role and
// stage, and a connection is found by descriptor and task until it is taken out.
#include "connection_table.h"

#include <gtest/gtest.h>

namespace {

namespace hk = host_kernel;
using hk::Role;
using hk::Stage;

struct Counts {
    int unidentified;
    int task;
    int control;
    bool operator==(const Counts&) const = default;
};

Counts counts(const hk::ConnectionTable& table) {
    return {table.count(Role::unidentified), table.count(Role::task), table.count(Role::control)};
}

TEST(ConnectionTable, EachRoleIsCountedUntilItsConnectionIsDoomed) {
    hk::ConnectionTable table;
    hk::Connection& a = table.add(5, 100, kernlib::E_OK, false, 30);
    hk::Connection& b = table.add(9, 101, kernlib::E_OK, false, 10);
    hk::Connection& c = table.add(7, 102, kernlib::E_OK, true, 20);
    EXPECT_EQ(counts(table), (Counts{3, 0, 0}));
    EXPECT_EQ(table.oldest(Role::unidentified), &b);

    table.set_role(a, Role::task);
    table.set_role(b, Role::control);
    EXPECT_EQ(counts(table), (Counts{1, 1, 1}));
    EXPECT_EQ(table.oldest(Role::unidentified), &c);
    EXPECT_EQ(table.oldest(Role::control), &b);

    // Doomed, it counts no more, once however often it is doomed.
    table.doom(c);
    table.doom(c);
    EXPECT_EQ(counts(table), (Counts{0, 1, 1}));
    EXPECT_EQ(table.oldest(Role::unidentified), nullptr);
    EXPECT_EQ(table.find(7), &c);  // until reaped

    // Closing once its output is out: counted until then.
    b.out.emplace_back(8, 'x');
    table.close_when_sent(b);
    EXPECT_EQ(b.stage(), Stage::closing);
    EXPECT_EQ(counts(table), (Counts{0, 1, 1}));
    table.close_when_sent(a);  // nothing queued: at once
    EXPECT_TRUE(a.doomed());
    EXPECT_EQ(counts(table), (Counts{0, 0, 1}));
    table.doom(b);
    EXPECT_EQ(counts(table), (Counts{0, 0, 0}));
}

TEST(ConnectionTable, ATaskIsFoundByItsIdUntilUnboundAndDoomedOnesAreTakenOutOnce) {
    hk::ConnectionTable table;
    hk::Connection& a = table.add(4, 100, kernlib::E_OK, false, 0);
    hk::Connection& b = table.add(6, 101, kernlib::E_OK, false, 0);
    table.set_role(a, Role::task);
    table.set_role(b, Role::task);
    table.bind_task(a, 129);
    table.bind_task(b, 1024);
    EXPECT_EQ(table.of_task(129), &a);
    EXPECT_EQ(table.of_task(1024), &b);
    EXPECT_EQ(table.of_task(130), nullptr);
    EXPECT_EQ(table.of_task(0), nullptr);
    EXPECT_EQ(table.of_task(1025), nullptr);

    EXPECT_EQ(table.unbind_task(a), 129);
    EXPECT_EQ(a.task(), 0);
    EXPECT_EQ(table.of_task(129), nullptr);
    EXPECT_EQ(table.unbind_task(a), 0);
    table.unbind_task(1024);
    EXPECT_EQ(b.task(), 0);

    table.doom(a);
    table.doom(b);
    table.doom(a);
    std::unique_ptr<hk::Connection> first = table.take_doomed();
    std::unique_ptr<hk::Connection> second = table.take_doomed();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fd + second->fd, 10);
    EXPECT_EQ(table.take_doomed(), nullptr);
    EXPECT_EQ(table.find(4), nullptr);
    EXPECT_EQ(table.find(6), nullptr);

    // The number is free for the next connection.
    hk::Connection& again = table.add(4, 102, kernlib::E_OK, false, 0);
    EXPECT_EQ(table.find(4), &again);
    EXPECT_EQ(again.role(), Role::unidentified);
    EXPECT_EQ(counts(table), (Counts{1, 0, 0}));
}

}  // namespace
