/*
 * Keeps the tray menu as a flat list of nodes that name their parent by id, and builds the tree
 * only when it is read. An edit takes mu_, raises the revision, frees the lock and then tells the
 * change listener, which can fetch the new content through Snapshot. Click handlers and the
 * listener run without the lock, so both may use the menu again.
 */
#include "internal/platform/tray.h"

#include <algorithm>

namespace ormel::platform {

// Ids start at 1, since 0 is the root, and are not reused after a removal. The parent is not
// checked: an item under an unknown id is stored but does not appear in Snapshot.
TrayMenu::ItemId TrayMenu::add(ItemId parent, TrayItemKind kind, std::string label, bool checked,
                               std::function<void()> fn) {
  ItemId id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    Node n;
    n.view.id = id;
    n.view.kind = kind;
    n.view.label = std::move(label);
    n.view.checked = checked;
    n.parent = parent;
    n.onClick = std::move(fn);
    nodes_.push_back(std::move(n));
    ++revision_;
  }
  changed();
  return id;
}

TrayMenu::ItemId TrayMenu::AddText(ItemId parent, std::string label, std::function<void()> onClick) {
  return add(parent, TrayItemKind::Text, std::move(label), false, std::move(onClick));
}
TrayMenu::ItemId TrayMenu::AddCheckbox(ItemId parent, std::string label, bool checked, std::function<void()> onClick) {
  return add(parent, TrayItemKind::Checkbox, std::move(label), checked, std::move(onClick));
}
TrayMenu::ItemId TrayMenu::AddSeparator(ItemId parent) { return add(parent, TrayItemKind::Separator, "", false, {}); }
TrayMenu::ItemId TrayMenu::AddSubmenu(ItemId parent, std::string label) {
  return add(parent, TrayItemKind::Submenu, std::move(label), false, {});
}

// fn runs under mu_, so it must not call back into the menu. Setting the value an item already has
// raises no revision and calls no listener. A new editable field must join the comparison below,
// or its edits go unreported.
void TrayMenu::update(ItemId id, const std::function<void(TrayItemView&)>& fn) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.view.id == id; });
    if (it == nodes_.end()) return;
    TrayItemView before = it->view;
    fn(it->view);
    if (before.label == it->view.label && before.disabled == it->view.disabled &&
        before.hidden == it->view.hidden && before.checked == it->view.checked) {
      return;
    }
    ++revision_;
  }
  changed();
}

void TrayMenu::SetLabel(ItemId id, std::string label) {
  update(id, [&](TrayItemView& v) { v.label = std::move(label); });
}
void TrayMenu::SetDisabled(ItemId id, bool disabled) {
  update(id, [&](TrayItemView& v) { v.disabled = disabled; });
}
void TrayMenu::SetHidden(ItemId id, bool hidden) {
  update(id, [&](TrayItemView& v) { v.hidden = hidden; });
}
void TrayMenu::SetChecked(ItemId id, bool checked) {
  update(id, [&](TrayItemView& v) { v.checked = checked; });
}

void TrayMenu::RemoveChildren(ItemId id) {
  {
    std::lock_guard lk(mu_);
    // Descendants first found by walking parents, so a removed submenu takes its items along.
    std::vector<ItemId> gone{id};
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& n : nodes_) {
        // With item 2 under 1 and item 3 under 2, removing below 1 grows the list from {1} to {1,
        // 2, 3}. The second test adds each id once, so the loop ends.
        if (std::find(gone.begin(), gone.end(), n.parent) != gone.end() &&
            std::find(gone.begin(), gone.end(), n.view.id) == gone.end()) {
          gone.push_back(n.view.id);
          grew = true;
        }
      }
    }
    // Drops id itself, which was only the starting point and stays in the menu.
    gone.erase(gone.begin());
    if (gone.empty()) return;
    std::erase_if(nodes_, [&](const Node& n) { return std::find(gone.begin(), gone.end(), n.view.id) != gone.end(); });
    ++revision_;
  }
  changed();
}

// kRoot has no node, so its view is blank apart from the children. The id test below stops an item
// that names itself as parent from recursing without end.
TrayItemView TrayMenu::viewOf(ItemId id) const {
  TrayItemView v;
  for (const auto& n : nodes_) {
    if (n.view.id == id) v = n.view;
  }
  v.children.clear();
  for (const auto& n : nodes_) {
    if (n.parent == id && n.view.id != id) v.children.push_back(viewOf(n.view.id));
  }
  return v;
}

std::vector<TrayItemView> TrayMenu::Snapshot() const {
  std::lock_guard lk(mu_);
  return viewOf(kRoot).children;
}

std::optional<TrayItemView> TrayMenu::Find(ItemId id) const {
  std::lock_guard lk(mu_);
  for (const auto& n : nodes_) {
    if (n.view.id == id) return viewOf(id);
  }
  return std::nullopt;
}

bool TrayMenu::Click(ItemId id) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.view.id == id; });
    if (it == nodes_.end() || it->view.disabled || it->view.hidden) return false;
    if (it->view.kind == TrayItemKind::Separator || it->view.kind == TrayItemKind::Submenu) return false;
    // Copied so the handler runs unlocked and may even remove its own item. Click leaves the
    // checked flag alone; a handler that wants it flipped calls SetChecked.
    fn = it->onClick;
  }
  if (!fn) return false;
  fn();
  return true;
}

void TrayMenu::OnChange(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}

uint64_t TrayMenu::Revision() const {
  std::lock_guard lk(mu_);
  return revision_;
}

void TrayMenu::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

// Looks at an item, then its children, then its next sibling: for A holding B, followed by another
// B, the nested one is returned. A hidden item hides everything below it, while a disabled one is
// still found.
std::optional<TrayItemView> FindTrayItem(const std::vector<TrayItemView>& items, const std::string& label) {
  for (const auto& it : items) {
    if (it.hidden) continue;
    if (it.label == label && it.kind != TrayItemKind::Separator) return it;
    if (auto found = FindTrayItem(it.children, label)) return found;
  }
  return std::nullopt;
}

}  // namespace ormel::platform
