// Parameters that several methods declare alike.
#pragma once

#include "frame/method.hpp"

namespace pos::params {

inline constexpr Param code{"code", "str", Check::str, Default::required, "商品代號"};
inline constexpr Param price{"price", "float", Check::float_, Default::required, "價格"};
inline constexpr Param quantity{"quantity", "int", Check::int_, Default::required, "數量"};
inline constexpr Param action{
    "action", "Literal['Buy', 'Sell']", Check::none, Default::required, "買賣方向", "str"};
inline constexpr Param product_type{"product_type", "Literal['Stock', 'Future']",
                                    Check::none,    Default::required,
                                    "商品類型",     "str"};
inline constexpr Param quote_manager{"quote_manager", "QuoteManager", Check::none,
                                     Default::required, "QuoteManager 物件"};

} // namespace pos::params
