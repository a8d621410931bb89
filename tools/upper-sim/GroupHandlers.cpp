// Linked trading: the combinations an owner trades for its members, their
// groups and group members (1017 to 1024), and linked orders with their
// cancellation (1026, 1027).
#include <algorithm>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// Both limits are checked before an insert, so the 100th group or group member is accepted and the
// 101st refused.
constexpr size_t kMaxGroups = 100;
constexpr size_t kMaxMembers = 100;

// The combination the request names, owned by the requesting account.
Combine* OwnedCombine(Context& ctx, const Account& a, const Request& req, Outcome* failure) {
  auto it = ctx.book.Combines().find(Trim(req.Get("combine_no")));
  // A combination owned by another account gets the same answer as one that does not exist.
  if (it == ctx.book.Combines().end() || it->second.owner != a.fundAccount) {
    *failure = Failure(kErrRequest, Gbk("关联组合不存在"));
    return nullptr;
  }
  return &it->second;
}

// Group numbers are looked up within one combination, so two combinations may use the same number
// for different groups.
Group* NamedGroup(Combine& c, const Request& req, Outcome* failure) {
  auto it = c.groups.find(Trim(req.Get("group_no")));
  if (it == c.groups.end()) {
    *failure = Failure(kErrRequest, Gbk("关联小组不存在"));
    return nullptr;
  }
  return &it->second;
}

// The combination the request names, owned by the requesting account.
Combine* RequestCombine(Context& ctx, const Request& req, Outcome* failure) {
  Account* a = RequestAccount(ctx, req, failure);
  return a == nullptr ? nullptr : OwnedCombine(ctx, *a, req, failure);
}

// The group the request names in that combination, which goes to *combine.
Group* RequestGroup(Context& ctx, const Request& req, Combine** combine, Outcome* failure) {
  Combine* c = RequestCombine(ctx, req, failure);
  if (c == nullptr) return nullptr;
  *combine = c;
  // *combine is already set when only the group is missing; after an earlier failure it keeps the
  // caller's value.
  return NamedGroup(*c, req, failure);
}

GroupMember* FindMember(Group& g, const std::string& account) {
  for (auto& m : g.members)
    if (m.fundAccount == account) return &m;
  return nullptr;
}

// A text that parses to 0 or -1 fails on the comparison, and one that does not parse fails before
// it.
bool PositiveNumber(const std::string& text) {
  double d = 0;
  return ParseNumber(text, &d) && d > 0;
}

// The answer of a change: the combination and group it touched.
Outcome Done(const std::string& combine, const std::string& group) {
  return OneRow({{"combine_no", combine}, {"group_no", group}});
}

}  // namespace

// Builds one flat table in which credited_type tells the rows apart: 1 for a combination, 2 for
// each of its members, 3 for a group, and 4 for each member of that group, right after it. A
// combination with two members and one group of one member gives 1 + 2 + 1 + 1 = 5 rows. An
// account in no combination gets the columns without rows, not a failure.
Outcome LinkedInfo(Context& ctx, const Request& req) {
  // Taken before any lookup and held until return, because the pointers the lookups give lead into
  // the book.
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Table({"credited_type", "combine_no", "combine_name", "fund_account", "client_name",
                     "combine_password", "group_no", "group_name", "futu_base_type", "futu_base_ratio", "order_no"});
  for (const auto& [no, c] : ctx.book.Combines()) {
    // Members see the combination as well as its owner, while the group changes below go through
    // RequestCombine and are for the owner alone.
    if (c.owner != a->fundAccount &&
        std::find(c.members.begin(), c.members.end(), a->fundAccount) == c.members.end())
      continue;
    o.table.AddRow();
    o.table.Set("credited_type", "1");
    o.table.Set("combine_no", no);
    o.table.Set("combine_name", c.name);
    for (const auto& m : c.members) {
      // The combination lists its members by account number only, so the account may be absent
      // from the book; the name is then empty.
      const Account* member = ctx.book.FindAccount(m);
      o.table.AddRow();
      o.table.Set("credited_type", "2");
      o.table.Set("combine_no", no);
      o.table.Set("fund_account", m);
      o.table.Set("client_name", member != nullptr ? member->name : std::string());
      // Never the member's password: the client only learns that one is set.
      o.table.Set("combine_password", "******");
    }
    for (const auto& [groupNo, g] : c.groups) {
      o.table.AddRow();
      o.table.Set("credited_type", "3");
      o.table.Set("combine_no", no);
      o.table.Set("group_no", groupNo);
      o.table.Set("group_name", g.name);
      o.table.Set("futu_base_type", g.baseType);
      for (const auto& m : g.members) {
        o.table.AddRow();
        o.table.Set("credited_type", "4");
        o.table.Set("combine_no", no);
        o.table.Set("group_no", groupNo);
        o.table.Set("fund_account", m.fundAccount);
        o.table.Set("futu_base_ratio", m.ratio);
        o.table.Set("order_no", m.orderNo);
      }
    }
  }
  return o;
}

// The number is trimmed before it becomes the key, because NamedGroup trims what it looks up. The
// duplicate check precedes the limit, so a repeated number in a full combination is reported as
// existing.
Outcome GroupAdd(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = RequestCombine(ctx, req, &failure);
  if (c == nullptr) return failure;
  const std::string no = Trim(req.Get("group_no"));
  if (no.empty()) return Failure(kErrRequest, Gbk("小组编号不能为空"));
  if (c->groups.count(no) != 0) return Failure(kErrRequest, Gbk("关联小组已存在"));
  if (c->groups.size() >= kMaxGroups) return Failure(kErrRequest, Gbk("关联小组过多"));
  c->groups[no] = Group{req.Get("group_name"), req.Get("futu_base_type"), {}};
  return Done(Trim(req.Get("combine_no")), no);
}

// The group lookup serves as the check and yields the combination to erase from. The group's
// member list goes with it, but orders already placed stay in the book with their group number.
Outcome GroupDelete(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = nullptr;
  if (RequestGroup(ctx, req, &c, &failure) == nullptr) return failure;
  c->groups.erase(Trim(req.Get("group_no")));
  return Done(Trim(req.Get("combine_no")), Trim(req.Get("group_no")));
}

// Renames a group and sets its base type.
Outcome GroupChange(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = nullptr;
  Group* g = RequestGroup(ctx, req, &c, &failure);
  if (g == nullptr) return failure;
  // The group number is the key and stays as it is. Orders already placed keep the base type that
  // LinkedOrder copied into them.
  g->name = req.Get("group_name");
  g->baseType = req.Get("futu_base_type");
  return Done(Trim(req.Get("combine_no")), Trim(req.Get("group_no")));
}

// An account must belong to the combination before it can join one of its groups, and it can be in
// a group only once. All checks come before the insert, so a refused request leaves the group
// unchanged.
Outcome MemberAdd(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = nullptr;
  Group* g = RequestGroup(ctx, req, &c, &failure);
  if (g == nullptr) return failure;
  const std::string join = Trim(req.Get("fund_account_join"));
  if (std::find(c->members.begin(), c->members.end(), join) == c->members.end())
    return Failure(kErrNoAccount, Gbk("客户不是关联组合成员"));
  if (FindMember(*g, join) != nullptr) return Failure(kErrRequest, Gbk("客户已在关联小组中"));
  if (!PositiveNumber(req.Get("futu_base_ratio"))) return Failure(kErrRequest, Gbk("基数比例错误"));
  if (g->members.size() >= kMaxMembers) return Failure(kErrRequest, Gbk("小组成员过多"));
  g->members.push_back(GroupMember{join, req.Get("futu_base_ratio"), req.Get("order_no")});
  return Done(Trim(req.Get("combine_no")), Trim(req.Get("group_no")));
}

Outcome MemberChange(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = nullptr;
  Group* g = RequestGroup(ctx, req, &c, &failure);
  if (g == nullptr) return failure;
  GroupMember* m = FindMember(*g, Trim(req.Get("fund_account_join")));
  if (m == nullptr) return Failure(kErrNoAccount, Gbk("客户不在关联小组中"));
  // Checked before either field is written, so a refused request changes neither the ratio nor the
  // order number.
  if (!PositiveNumber(req.Get("futu_base_ratio"))) return Failure(kErrRequest, Gbk("基数比例错误"));
  m->ratio = req.Get("futu_base_ratio");
  m->orderNo = req.Get("order_no");
  return Done(Trim(req.Get("combine_no")), Trim(req.Get("group_no")));
}

// Takes the account out of this group only; it remains a member of the combination, so MemberAdd
// can put it back.
Outcome MemberDelete(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = nullptr;
  Group* g = RequestGroup(ctx, req, &c, &failure);
  if (g == nullptr) return failure;
  const std::string join = Trim(req.Get("fund_account_join"));
  auto it = std::find_if(g->members.begin(), g->members.end(),
                         [&](const GroupMember& m) { return m.fundAccount == join; });
  if (it == g->members.end()) return Failure(kErrNoAccount, Gbk("客户不在关联小组中"));
  g->members.erase(it);
  return Done(Trim(req.Get("combine_no")), Trim(req.Get("group_no")));
}

// The owner's order for one member of a group: the member's account and
// password come with it.
Outcome LinkedOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  auto it = ctx.book.Combines().find(Trim(req.Get("combine_no")));
  // RequestCombine does not fit here: it wants the authenticated account to be the owner, while
  // this request authenticates as the member and names the owner in fund_account_main.
  if (it == ctx.book.Combines().end() || it->second.owner != Trim(req.Get("fund_account_main")))
    return Failure(kErrRequest, Gbk("关联组合不存在"));
  Group* g = NamedGroup(it->second, req, &failure);
  if (g == nullptr) return failure;
  if (FindMember(*g, a->fundAccount) == nullptr) return Failure(kErrNoAccount, Gbk("客户不在关联小组中"));
  const Contract* c = ctx.book.FindContract(req.Get("contract_code"));
  if (c == nullptr) return Failure(kErrOrder, Gbk("合约代码不存在"));

  Order order;
  if (!RequestedOrder(*a, *c, req, &order, &failure)) return failure;
  // LinkedCancel finds the order by this number, so it must be the combination's key.
  order.combineNo = it->first;
  order.groupNo = Trim(req.Get("group_no"));
  order.baseType = g->baseType;
  // Drawn only once the fields have passed, so a bad price or amount uses up no serial.
  order.serial = ctx.book.NextSerial();
  const int64_t no = PlaceOrder(ctx, *a, order, &failure);
  // An order number of 0 means the order was refused, with the reason in failure.
  if (no == 0) return failure;
  return OneRow({{"serial_no", std::to_string(order.serial)},
                 {"entrust_amount", std::to_string(order.amount)},
                 {"entrust_no", std::to_string(no)}});
}

// Cancels every waiting order of the combination; the answer counts them.
Outcome LinkedCancel(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Combine* c = RequestCombine(ctx, req, &failure);
  if (c == nullptr) return failure;
  const std::string no = Trim(req.Get("combine_no"));
  int64_t cancelled = 0;
  for (auto& o : ctx.book.Orders()) {
    // The match is on the combination alone, so orders of all its groups and accounts are
    // cancelled. If none is waiting, the answer is a rowcount of 0, not a failure.
    if (o.combineNo != no || o.status != kStatusReported) continue;
    CancelOrder(ctx, o);
    ++cancelled;
  }
  return OneRow({{"combine_no", no}, {"rowcount", std::to_string(cancelled)}});
}

}  // namespace kelv::uppersim
