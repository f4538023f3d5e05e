// Positions: the method records of save paths, the trade-journal CSV, profit rows and reports.
#pragma once

#include "frame/method.hpp"

namespace pos::positions {

extern const MethodDef generate_save_path_method, export_trade_records_method,
    get_profit_rows_by_code_method, generate_standard_report_method,
    generate_qs_profit_report_method;

} // namespace pos::positions
