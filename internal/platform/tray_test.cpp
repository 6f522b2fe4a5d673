/*
 * Drives one TrayMenu through building, clicking, editing and emptying. Items hang below kRoot or
 * a submenu by the id each Add call returns, and the test watches three outlets: the change
 * callback, the handlers run by Click, and the revision number beside the snapshots.
 */
#include "internal/platform/tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormel::platform {
namespace {

TEST(TrayMenuTest, ClicksChangesAndNestedRemoval) {
  TrayMenu m;
  int changes = 0;
  m.OnChange([&] { ++changes; });
  std::vector<std::string> clicked;
  auto open = m.AddText(TrayMenu::kRoot, "Open", [&] { clicked.push_back("open"); });
  auto status = m.AddText(TrayMenu::kRoot, "Status");
  auto nodes = m.AddSubmenu(TrayMenu::kRoot, "Nodes");
  auto sep = m.AddSeparator(TrayMenu::kRoot);
  auto oslo = m.AddCheckbox(nodes, "Oslo", true, [&] { clicked.push_back("oslo"); });
  auto inner = m.AddSubmenu(nodes, "More");
  auto deep = m.AddText(inner, "Deep", [&] { clicked.push_back("deep"); });
  // Seven Add calls, nested ones included, give seven callbacks; handlers are not needed for an
  // item to count.
  EXPECT_EQ(changes, 7);

  // Only enabled, visible items with a handler click.
  EXPECT_TRUE(m.Click(open));
  EXPECT_FALSE(m.Click(status));
  EXPECT_FALSE(m.Click(nodes));
  EXPECT_FALSE(m.Click(sep));
  EXPECT_FALSE(m.Click(999));
  m.SetDisabled(oslo, true);
  EXPECT_FALSE(m.Click(oslo));
  m.SetHidden(deep, true);
  EXPECT_FALSE(m.Click(deep));
  // The refused clicks on the disabled and the hidden item left no trace: Click's result and the
  // handler agree.
  EXPECT_EQ(clicked, std::vector<std::string>{"open"});
  EXPECT_FALSE(FindTrayItem(m.Snapshot(), "Deep").has_value());
  EXPECT_EQ(FindTrayItem(m.Snapshot(), "Oslo")->id, oslo);

  // A change that changes nothing is no change.
  const uint64_t rev = m.Revision();
  m.SetLabel(open, "Open");
  m.SetChecked(oslo, true);
  EXPECT_EQ(m.Revision(), rev);

  auto snap = m.Snapshot();
  // The root holds Open, Status, Nodes and the separator, so index 2 is Nodes. Its second child,
  // More, still counts the hidden Deep: snapshots keep hidden items, though FindTrayItem passes
  // them over.
  ASSERT_EQ(snap.size(), 4u);
  ASSERT_EQ(snap[2].children.size(), 2u);
  EXPECT_EQ(snap[2].children[1].children.size(), 1u);

  // Removing a submenu's items takes the nested ones along; the submenu stays.
  m.RemoveChildren(nodes);
  EXPECT_FALSE(m.Find(deep).has_value());
  EXPECT_FALSE(m.Find(inner).has_value());
  ASSERT_TRUE(m.Find(nodes).has_value());
  EXPECT_TRUE(m.Find(nodes)->children.empty());
  EXPECT_EQ(m.Snapshot().size(), 4u);
  const uint64_t after = m.Revision();
  m.RemoveChildren(nodes);
  EXPECT_EQ(m.Revision(), after);
}

}  // namespace
}  // namespace ormel::platform
