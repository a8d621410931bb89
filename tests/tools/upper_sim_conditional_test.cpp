// The simulated upper system's stop-loss parameters and conditional orders,
// and the combination order's legs, each request built by the gateway's
// builders and each answer formatted by its formatters. The gateway answers
// the conditional orders' client functions itself, so they are spoken here
// over the link by hand.
#include "tests/tools/upper_sim_fixture_test.h"

namespace kelv {
namespace {

const std::string kAcct = "880012";
const std::string kPw = "123456";

// The request's fields behind the account and password.
std::vector<std::string> Fields(std::initializer_list<std::string> rest) {
  std::vector<std::string> f{"0", "x", kAcct, kPw};
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The field of a one-line answer text ("a|b|c|\r\n").
std::string Part(const std::string& text, size_t i) {
  size_t from = 0;
  for (size_t k = 0; k < i; ++k) {
    from = text.find('|', from);
    if (from == std::string::npos) return "<missing>";
    ++from;
  }
  return text.substr(from, text.find('|', from) - from);
}

TEST_F(UpperSimTest, StopLossParametersAreKeptPerContract) {
  Start();
  int32_t h = LoggedIn();
  auto keep = Client(h, "5435", Fields({"cu2501", "1", "2", "1", "3", "1", "5", "1", "2", "1", "6"}));
  ASSERT_EQ(keep.head.RetCode, 0) << GbkToUtf8(keep.error);
  EXPECT_EQ(keep.upper, 1029);
  EXPECT_EQ(keep.text, "880012|cu2501|0\r\n");
  EXPECT_EQ(Client(h, "5437", Fields({})).text, "0|cu2501|1|2|1|3|1|5|1|2|1|6|\r\n");

  // Set again, the contract's parameters are replaced; another contract adds a row.
  ASSERT_EQ(Client(h, "5435", Fields({"cu2501", "0", "4", "1", "3", "1", "5", "1", "2", "1", "7"})).head.RetCode, 0);
  ASSERT_EQ(Client(h, "5435", Fields({"rb2505", "1", "1", "0", "0", "0", "0", "1", "1", "1", "2"})).head.RetCode, 0);
  EXPECT_EQ(Client(h, "5437", Fields({})).text,
            "0|cu2501|0|4|1|3|1|5|1|2|1|7|\r\n0|rb2505|1|1|0|0|0|0|1|1|1|2|\r\n");
  EXPECT_EQ(Client(h, "5435", Fields({"zz9999", "1", "1", "0", "0", "0", "0", "1", "1", "1", "2"})).head.RetCode,
            300001);

  auto drop = Client(h, "5436", Fields({"cu2501"}));
  EXPECT_EQ(drop.upper, 1030);
  EXPECT_EQ(drop.text, "880012|cu2501|0\r\n");
  EXPECT_EQ(Client(h, "5437", Fields({})).text, "0|rb2505|1|1|0|0|0|0|1|1|1|2|\r\n");
  EXPECT_EQ(Client(h, "5436", Fields({"cu2501"})).head.RetCode, 990001);
  // The other customer's parameters are its own.
  EXPECT_EQ(Client(h, "5437", {"0", "x", "880014", "000111"}).text, "");
}

TEST_F(UpperSimTest, StopLossOrdersEnterChangeAndWithdraw) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  // Buy 1 cu2501 at its price (it fills), with the hedge flag "0" of the
  // client, which is hedge_type "1" upward.
  auto order = Client(h, "5438", Fields({"cu2501", "1", "1", "72000", "1", "0", "1", "2", "1", "71000", "1", "3", "1",
                                         "73000", "20250301"}));
  ASSERT_EQ(order.head.RetCode, 0) << GbkToUtf8(order.error);
  EXPECT_EQ(order.upper, 1032);
  const std::string serial = Value(order.body, "serial_no");
  const std::string entrust = Value(order.body, "entrust_no");
  EXPECT_EQ(order.text, "880012|" + serial + "|" + entrust + "|\r\n");

  auto today = Client(h, "5439", Fields({d, d}));
  EXPECT_EQ(today.upper, 1513);
  EXPECT_EQ(today.text, "880012|" + d + "|" + serial + "|0|0|cu2501|1|1|72000|1|0|1|0|1|2|1|71000|1|3|1|73000|20250301||\r\n");

  auto change = Client(h, "5440", Fields({d, serial, "1", "5", "2", "70500", "0", "0", "0", "0", "20250305"}));
  EXPECT_EQ(change.upper, 1033);
  EXPECT_EQ(change.text, "880012|1|0|\r\n");
  EXPECT_EQ(Client(h, "5439", Fields({d, d})).text,
            "880012|" + d + "|" + serial + "|0|0|cu2501|1|1|72000|1|0|1|0|1|5|2|70500|0|0|0|0|20250305||\r\n");

  auto withdraw = Client(h, "5441", Fields({d, serial, "2"}));
  EXPECT_EQ(withdraw.upper, 1034);
  EXPECT_EQ(withdraw.text, "880012|1|1|\r\n");
  EXPECT_EQ(Client(h, "5440", Fields({d, serial, "1", "5", "2", "70500", "0", "0", "0", "0", "20250305"})).head.RetCode,
            990001);
  EXPECT_EQ(Client(h, "5441", Fields({d, "999999", "2"})).head.RetCode, 990001);

  // A past day's order carries its own day.
  auto history = Client(h, "5439", Fields({"20250101", "20250131"}));
  EXPECT_EQ(history.upper, 1514);
  EXPECT_EQ(history.text,
            "880012|20250110|1|2|0|cu2501|1|1|71000|1|1|1|0|1|1|1|70000|1|1|1|73000|20250110||\r\n");
}

TEST_F(UpperSimTest, PriceAndTradeTriggeredOrders) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  // Price-triggered: price_type goes up turned over ("1" from the client is "0").
  auto price = Client(h, "5442", Fields({"rb2505", "1", "1", "2", "0", "1", "2", "3600", "1", "1", "5", "3610"}));
  ASSERT_EQ(price.head.RetCode, 0) << GbkToUtf8(price.error);
  EXPECT_EQ(price.upper, 1037);
  const std::string serial = Value(price.body, "serial_no");
  EXPECT_EQ(price.text, "880012|880012|" + serial + "|\r\n");
  EXPECT_EQ(Client(h, "5445", Fields({d, d})).text,
            "880012|" + d + "|" + serial + "|0|0|rb2505|1|1|2|1|0|2|3600|0|1|3610|5|||\r\n");
  auto change = Client(h, "5443", Fields({d, serial, "1", "1", "3650", "2", "2", "3660", "6", " 20250301"}));
  EXPECT_EQ(change.upper, 1038);
  EXPECT_EQ(change.text, "880012|" + d + "|" + serial + "|\r\n");
  EXPECT_EQ(Client(h, "5445", Fields({d, d})).text,
            "880012|" + d + "|" + serial + "|0|0|rb2505|1|1|2|1|1|1|3650|0|2|3660|6|20250301||\r\n");
  auto state = Client(h, "5444", Fields({d, serial, "2"}));
  EXPECT_EQ(state.upper, 1039);
  EXPECT_EQ(state.text, "880012|880012|1|1|\r\n");
  EXPECT_EQ(Client(h, "5445", Fields({"20250101", "20250131"})).text, "");

  // Trade-triggered: a buy of m2505 below its price waits; when it fills, a
  // sell of rb2505 is to follow.
  auto trade = Client(h, "5446", Fields({"m2505", "1", "1", "1", "2800", "0", "1", "rb2505", "1", "2", "1", "1", "1",
                                         "3500", "0"}));
  ASSERT_EQ(trade.head.RetCode, 0) << GbkToUtf8(trade.error);
  EXPECT_EQ(trade.upper, 1041);
  const std::string entrust = Value(trade.body, "entrust_no");
  EXPECT_EQ(trade.text, "880012|1|0|" + entrust + "|\r\n");
  auto trades = Client(h, "5449", Fields({d, d}));
  EXPECT_EQ(trades.upper, 1517);
  const std::string tradeSerial = Part(trades.text, 2);
  EXPECT_EQ(trades.text,
            "880012|" + d + "|" + tradeSerial + "|0|0|m2505|1|1|1|2800|0|1|0|0|rb2505|1|2|1|0|1|3500|0||\r\n");
  // The first order waits on the exchange like any other.
  auto orders = Client(h, "5301", Fields({"", d, d, "", "", "", "", "", ""}));
  EXPECT_EQ(ColumnValues(orders.body, "entrust_no"), (std::vector<std::string>{entrust}));
  EXPECT_EQ(Client(h, "5447", Fields({d, tradeSerial, "2", "3510", "1", "2"})).text,
            "880012|" + d + "|" + tradeSerial + "|\r\n");
  EXPECT_EQ(Client(h, "5449", Fields({d, d})).text,
            "880012|" + d + "|" + tradeSerial + "|0|0|m2505|1|1|1|2800|0|1|0|0|rb2505|1|2|2|0|2|3510|1||\r\n");
  EXPECT_EQ(Client(h, "5448", Fields({d, tradeSerial, "2"})).text, "880012|1|1|\r\n");
  EXPECT_EQ(Client(h, "5449", Fields({"20250101", "20250131"})).upper, 1518);
  // An order whose second contract is unknown is not entered.
  EXPECT_EQ(Client(h, "5446", Fields({"m2505", "1", "1", "1", "2800", "0", "1", "zz9999", "1", "2", "1", "1", "1",
                                      "3500", "0"}))
                .head.RetCode,
            300001);
}

TEST_F(UpperSimTest, ArbitrageOrdersChangeAndWithdraw) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  // The sample's order of 10 January, number 2 of its customer.
  const std::string line =
      "880012|20250110|2|0|0|cu2501|1|1|1|1|72000|0|cu2505|2|1|1|1|71800|0|200|10|20250210||1||\r\n";
  auto history = Client(h, "5453", Fields({"20250101", "20250131"}));
  EXPECT_EQ(history.upper, 1520);
  EXPECT_EQ(history.text, line);
  EXPECT_EQ(Client(h, "5453", Fields({d, d})).text, "");

  auto change = Client(h, "5451", Fields({"20250110", "2", "2", "72100", "1", "2", "71900", "1", "150", "5",
                                          "20250220"}));
  EXPECT_EQ(change.upper, 1047);
  EXPECT_EQ(change.text, "880012|20250110|2|\r\n");
  EXPECT_EQ(Client(h, "5453", Fields({"20250101", "20250131"})).text,
            "880012|20250110|2|0|0|cu2501|1|1|1|2|72100|1|cu2505|2|1|1|2|71900|1|150|5|20250220||1||\r\n");
  EXPECT_EQ(Client(h, "5451", Fields({"20250111", "2", "2", "72100", "1", "2", "71900", "1", "150", "5", "20250220"}))
                .head.RetCode,
            990001);  // another day's order of that number: none

  auto state = Client(h, "5452", Fields({"20250110", "2", "2"}));
  EXPECT_EQ(state.upper, 1048);
  EXPECT_EQ(state.text, "880012|1|1|\r\n");
  EXPECT_EQ(Part(Client(h, "5453", Fields({"20250101", "20250131"})).text, 3), "2");

  // The arbitrage order itself is never built: its request cannot be made whole.
  TPack pack;
  int32_t upper = 0;
  EXPECT_FALSE(PrepareRequest("5450", "0|x|880012|123456|1|cu2501|1|1|", "127.0.0.1", pack, upper, kToken));
}

TEST_F(UpperSimTest, CombinationOrderLegsStandOrFallTogether) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  const std::string usable = Value(Ask(h, 1508, 1, FundsRequest(kAcct, kPw)).body, "enable_balance");
  // Selling the combination to close: the first leg would sell cu2501
  // (3 held long), the second buy cu2505 back (none held short), so neither
  // is entered.
  auto refused = Client(h, "5509", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "2", "2", "200", "1", "0",
                                           "0", "0", "", "0", "0", "0"}));
  EXPECT_EQ(refused.head.RetCode, 300002) << GbkToUtf8(refused.error);
  EXPECT_EQ(Client(h, "5301", Fields({"", d, d, "", "", "", "", "", ""})).RowCount(), 0);
  auto positions = Client(h, "5303", Fields({"", "", "", "", "", "", "", "", ""}));
  EXPECT_NE(positions.text.find("|cu2501|1|71800.00|3|0|3|"), std::string::npos) << positions.text;
  // Opening both legs needs their margins; when the second cannot have its
  // own, the first gives back what it held.
  auto tooMany = Client(h, "5509", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "1", "1", "150", "6", "0",
                                           "0", "0", "", "0", "0", "0"}));
  EXPECT_EQ(tooMany.head.RetCode, 300002) << GbkToUtf8(tooMany.error);
  EXPECT_EQ(Value(Ask(h, 1508, 2, FundsRequest(kAcct, kPw)).body, "enable_balance"), usable);
  EXPECT_EQ(Client(h, "5301", Fields({"", d, d, "", "", "", "", "", ""})).RowCount(), 0);

  // Buying it below its price (200) waits on both legs; at its price both fill.
  auto waiting = Client(h, "5509", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "1", "1", "150", "1", "0",
                                           "0", "0", "", "0", "0", "0"}));
  ASSERT_EQ(waiting.head.RetCode, 0) << GbkToUtf8(waiting.error);
  EXPECT_EQ(Part(waiting.text, 2), "2");
  auto filled = Client(h, "5509", Fields({"1", "SH00880012", "cu2501", "cu2505", "SP", "1", "1", "200", "1", "0",
                                          "0", "0", "", "0", "0", "0"}));
  ASSERT_EQ(filled.head.RetCode, 0) << GbkToUtf8(filled.error);
  EXPECT_EQ(filled.text, Value(filled.body, "batch_no") + "|" + Value(filled.body, "entrust_no") + "|8|");
  auto orders = Client(h, "5301", Fields({"", d, d, "", "", "", "", "", ""}));
  EXPECT_EQ(ColumnValues(orders.body, "contract_code"),
            (std::vector<std::string>{"cu2501", "cu2505", "cu2501", "cu2505"}));
  EXPECT_EQ(ColumnValues(orders.body, "entrust_bs"), (std::vector<std::string>{"1", "2", "1", "2"}));
  EXPECT_EQ(ColumnValues(orders.body, "arbitrage_code"),
            (std::vector<std::string>(4, "SP cu2501&cu2505")));
  // A seat of another exchange, or a combination nobody lists, is refused.
  EXPECT_EQ(Client(h, "5509", Fields({"1", "DL00880012", "cu2501", "cu2505", "SP", "1", "1", "200", "1", "0", "0",
                                      "0", "", "0", "0", "0"}))
                .head.RetCode,
            300001);
  EXPECT_EQ(Client(h, "5508", Fields({"1", "SH00880012", "cu2505", "cu2501", "SP", "1", "1"})).head.RetCode, 300001);
}

}  // namespace
}  // namespace kelv
