// Positions: save paths, the trade-journal CSV, profit rows and the two HTML reports.
#include "reports/reports.hpp"
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/host.hpp"
#include "host/local_time.hpp"

#include <cmath>

namespace pos::positions {
namespace {

// Writes an account's results to disk and hands its profit rows to callers. Exports and reports
// share one path: a file name is built from text, save_path turns it into a full path under the
// data folder and makes the folder, the file is written, and record_written then notes it in the
// account's __dict__, where written_files reads it back. Both reports check the code before any of
// this, since it becomes part of a file name, and take their rows from get_profit_rows_by_code.
// The standard report renders a template from JSON texts, while the other one goes through pandas
// to a CSV and a page with a benchmark.
constexpr const char *kTimeFormat = "%Y-%m-%d %H:%M:%S";

// `before` + str(value) + `after`, the shape of every message and file name here.
nb::str text(const char *before, nb::handle value, const char *after) {
  // %S takes str() of the value and the two C strings are read as UTF-8, so the Chinese messages
  // pass through intact. With "2330" between "" and "-report.html" the result is
  // "2330-report.html".
  PyObject *joined = PyUnicode_FromFormat("%s%S%s", before, value.ptr(), after);
  if (!joined)
    throw nb::python_error();
  return nb::steal<nb::str>(joined);
}

// The code becomes part of a file name, so it must not be able to leave the report folder, nor
// hold a character that no file name can (refused here, before any message or folder is made).
void check_code(nb::handle code) {
  bool refused = false;
  // These three are compared as whole names, so "." is refused while "A.B" passes; the separators
  // below are searched for anywhere in the code.
  for (const char *name : {"", ".", ".."})
    refused = refused || PyUnicode_CompareWithASCIIString(code.ptr(), name) == 0;
  nb::object os = global("os");
  // The length 1 is needed for the last entry: as a plain C string the NUL character would end the
  // text at once and give an empty one. "/" is listed beside os.sep because it also separates
  // folders where sep is a backslash. altsep is None on systems with a single separator, hence the
  // None test in the loop.
  nb::object separators[] = {nb::str("/"), os.attr("sep"), os.attr("altsep"), nb::str("\0", 1)};
  for (const nb::object &sep : separators)
    refused = refused || (!sep.is_none() && contains(code, sep));
  if (refused)
    raise(PyExc_ValueError, "不支援的商品代號: %S", code.ptr());
}

constexpr const char *kWrittenFiles = "_written_files";

// `path` goes to the account's record of the files it wrote under (kind, code), once the file is
// written. The record is made with the first file; a file written again replaces its entry, so an
// account that exports over and over keeps one entry, not one per export.
void record_written(nb::handle self, const char *kind, nb::handle code, nb::handle path) {
  nb::object members = self.attr("__dict__");
  if (!PyDict_Check(members.ptr()))
    raise(PyExc_TypeError, "the account's __dict__ is not a dict");
  // The kind is part of the key because one code can have several files, such as its standard
  // report and its profit CSV. Trade records belong to no code and use None, so only the latest
  // export stays listed.
  nb::object key = nb::make_tuple(nb::str(kind), code);
  nb::object fresh = nb::dict();
  // Looks up the record or stores the fresh dict in one call, so a record that is already there is
  // never replaced. The result is a borrowed reference, which is why it is wrapped with borrow and
  // not steal.
  PyObject *record = PyDict_SetDefault(members.ptr(), nb::str(kWrittenFiles).ptr(), fresh.ptr());
  if (!record)
    throw nb::python_error();
  set_item(nb::borrow(record), key, path);
}

nb::object save_path(const Call &c, nb::handle file_name, const char *first,
                     const char *second = nullptr) {
  nb::object method = sibling(c.self, generate_save_path_method).method();
  // Without a second folder the argument is dropped entirely; a null passed on would count as one
  // more folder name.
  return second ? method(file_name, first, second) : method(file_name, first);
}

nb::object generate_save_path(const Call &c) {
  nb::object join = global("os").attr("path").attr("join");
  // The data folder is wrapped in a tuple so that it can be joined to the tuple of sub-folders.
  // The call then reads join(data_dir, "pallix", "profit_report") for the two-folder case, and
  // join(data_dir) when no sub-folder is given.
  nb::object head = nb::make_tuple(global("BASIC_INFO").attr("data_dir"));
  nb::object parts = checked(PySequence_Concat(head.ptr(), c.extra.ptr()));
  nb::object dir_path = checked(PyObject_Call(join.ptr(), parts.ptr(), nullptr));
  // Runs before the file name is added, so that make_dir gets the folder and not the file's own
  // path.
  global("make_dir")(dir_path);
  nb::object path = c[0].is_none() ? dir_path : join(dir_path, c[0]);
  if (!PyUnicode_Check(path.ptr()))
    raise(PyExc_TypeError, "Positions.__generate_save_path() must return str, not %s",
          Py_TYPE(path.ptr())->tp_name);
  return path;
}

nb::object export_trade_records(const Call &c) {
  // The time part has no colons, unlike kTimeFormat, because Windows does not allow them in file
  // names.
  nb::object stamp = global("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H%M%S");
  nb::object file_path = save_path(c, text("", stamp, "_trade_records.csv"), "trade_records");
  global("pl").attr("DataFrame")(c.self.attr("trade_records")).attr("write_csv")(file_path);
  // Comes after write_csv, so an export that raises leaves no entry for a file that was not
  // written.
  record_written(c.self, "trade_records", nb::none(), file_path);
  pos::print(text("[bold green]交易紀錄已匯出至: ", escaped(nb::str(file_path)), "[/bold green]"));
  return nb::none();
}

// Selects by comparing each row's "code" and keeps the stored order. The result is a new list, but
// its rows are the account's own objects: changing one changes the account, unlike the copies that
// profit_rows gives.
nb::object get_profit_rows_by_code(const Call &c) {
  nb::object rows = items_now(c.self.attr("_profit_report")["rows"]);
  nb::list selected;
  for (nb::handle row : rows) {
    nb::object code = row["code"];
    if (same_or_equal(code, c[0]))
      selected.append(row);
  }
  return selected;
}

nb::object profit_rows(const Call &c) {
  Py_ssize_t start = 0;
  if (!c[0].is_none()) {
    start = PyLong_AsSsize_t(c[0].ptr());
    // -1 is both the error mark and a possible argument, so the pending exception tells them
    // apart. A real -1 falls through to the range test and gets the ValueError.
    if (start == -1 && PyErr_Occurred())
      throw nb::python_error();
    if (start < 0)
      raise(PyExc_ValueError, "start must be 0 or more, not %S", c[0].ptr());
  }
  const State &s = state();
  nb::object rows = item(attr(c.self, s.profit_report), s.rows);
  nb::object stretch = PyList_CheckExact(rows.ptr())
                           ? list_items(rows, start)
                           : checked(PySequence_GetSlice(rows.ptr(), start, PY_SSIZE_T_MAX));
  nb::list copies;
  // The copies are shallow: setting a key in a copied row leaves the account alone, but an object
  // held as a value is shared with it.
  for (nb::handle row : stretch)
    copies.append(PyDict_Check(row.ptr()) ? checked(PyDict_Copy(row.ptr())) : nb::borrow(row));
  return copies;
}

// Pairs with profit_rows for reading in steps: a caller that saw a count of 5 can later pass
// start=5 and get the rows from the sixth on.
nb::object profit_row_count(const Call &c) {
  const State &s = state();
  nb::object rows = item(attr(c.self, s.profit_report), s.rows);
  const Py_ssize_t count = PyObject_Size(rows.ptr());
  if (count < 0)
    throw nb::python_error();
  return nb::int_(count);
}

nb::object written_files(const Call &c) {
  nb::object members = c.self.attr("__dict__");
  nb::str key(kWrittenFiles);
  // An account that has written nothing has no record yet, and asking does not create one.
  if (!contains(members, key))
    return nb::dict();
  return checked(
      PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), item(members, key).ptr()));
}

// Builds one chart marker from a profit row; `price` and `origin_price` are the row's keys to
// read, not amounts. The same row is used twice, with the entry keys and with the exit keys, and
// both markers carry the row's full quantity.
nb::dict trade_marker(nb::handle row, const char *type, nb::handle minute, const char *price,
                      const char *origin_price) {
  nb::dict marker;
  marker["code"] = row["code"];
  marker["type"] = type;
  marker["dt"] = minute.attr("strftime")(kTimeFormat);
  marker["qty"] = row["qty"];
  marker["price"] = row[price];
  marker["origin_price"] = row[origin_price];
  return marker;
}

nb::object bar_records(nb::handle kbar_df) {
  // The expression keeps the name "dt", so with_columns replaces the date-time column by its text
  // and the rename then turns it into "time". Using the same format as trade_marker lets bar times
  // and marker times be compared as text.
  nb::object as_text = global("pl").attr("col")("dt").attr("dt").attr("strftime")(kTimeFormat);
  nb::dict names;
  names["dt"] = "time";
  names["Open"] = "open";
  names["High"] = "high";
  names["Low"] = "low";
  names["Close"] = "close";
  names["Volume"] = "volume";
  return kbar_df.attr("with_columns")(as_text).attr("rename")(names).attr("to_dicts")();
}

// Write the rendered report; the file is closed whether or not rendering succeeds.
void write_report(nb::handle result_path, nb::handle context) {
  nb::object open = nb::module_::import_("builtins").attr("open");
  nb::object file = open(result_path, "w+", nb::arg("encoding") = "utf-8");
  try {
    file.attr("write")(global("template").attr("render")(context));
  } catch (nb::python_error &e) {
    // If closing succeeds, the outer rethrow passes on the rendering error; if closing fails too,
    // the inner rethrow passes on the close error. PyException_SetContext takes over a reference,
    // so one is made with borrow and given away with release.
    try {
      file.attr("close")();
    } catch (nb::python_error &close_error) {
      // As a `finally` block would: the close error carries the first one as its context.
      PyException_SetContext(close_error.value().ptr(), nb::borrow(e.value()).release().ptr());
      throw;
    }
    throw;
  }
  // Stands outside the try block so that a failed close is raised once and the file is not closed
  // a second time by the handler.
  file.attr("close")();
}

void add_page_entries(const Call &c, nb::handle code, nb::dict &context);

// Gathers one-minute bars and the code's profit rows, derives an entry and an exit marker per row,
// and renders them as one page. The file is recorded only after write_report has returned.
nb::object generate_standard_report(const Call &c) {
  nb::handle code = c[0];
  check_code(code);
  pos::print(text("[bold green]產生 ", escaped(nb::str(code)), " 的回測報告...[/bold green]"));
  nb::object result_path = save_path(c, text("", code, "-report.html"), "report");
  nb::object kbar_df = c[1].attr("get_kbar")(code, nb::arg("unit") = "m", nb::arg("freq") = 1);
  nb::object profit_rows = c.self.attr("get_profit_rows_by_code")(code);

  nb::list markers;
  for (nb::handle row : items_now(profit_rows)) {
    // Both times are read before either is overwritten, and the markers below are made from these
    // date-times and not from the row's new texts.
    nb::object entry_dt = stored_datetime(row["entry_dt"]);
    nb::object exit_dt = stored_datetime(row["exit_dt"]);
    // The row is rewritten in place because json.dumps cannot encode date-times. Rows from
    // get_profit_rows_by_code are the account's own, so after a report the account holds these
    // times as text, and later readers must accept that form.
    row["entry_dt"] = entry_dt.attr("strftime")(kTimeFormat);
    row["exit_dt"] = exit_dt.attr("strftime")(kTimeFormat);
    // Cut to the minute, the step of the bars requested above: an entry at 09:03:27 is marked at
    // 09:03:00.
    nb::object entry_minute =
        entry_dt.attr("replace")(nb::arg("second") = 0, nb::arg("microsecond") = 0);
    nb::object exit_minute =
        exit_dt.attr("replace")(nb::arg("second") = 0, nb::arg("microsecond") = 0);
    markers.append(trade_marker(row, "entry", entry_minute, "entry_price", "entry_origin_price"));
    markers.append(trade_marker(row, "exit", exit_minute, "exit_price", "exit_origin_price"));
  }
  nb::object bars = bar_records(kbar_df);

  nb::object dumps = global("json").attr("dumps");
  nb::dict context;
  context["kbar_df"] = dumps(bars);
  context["profit_rows"] = profit_rows;
  context["profit_rows_json"] = dumps(profit_rows);
  context["include_profit_rows"] = dumps(markers);
  context["fee_settings"] = c.self.attr("_fee_settings");
  nb::object account_infos = c.self.attr("_account_infos");
  // A code without account info gets a freshly made initial one for the page; it is not stored in
  // the account here.
  context["account_info"] = contains(account_infos, code)
                                ? nb::object(account_infos[code])
                                : sibling(c.self, init_account_info_method)();

  add_page_entries(c, code, context);

  write_report(result_path, context);
  record_written(c.self, "report", code, result_path);
  pos::print(
      text("[bold green]回測基本報告已產生: ", escaped(nb::str(result_path)), "[/bold green]"));
  return nb::none();
}

// A number as a local date-time; None (the missing date-time to pandas) for a number that no
// date-time has, as `errors="coerce"` makes of every other value it cannot read.
nb::object local_or_missing(nb::handle fromtimestamp, nb::handle value) {
  PyObject *dt = PyObject_CallOneArg(fromtimestamp.ptr(), value.ptr());
  if (dt)
    return nb::steal(dt);
  // Only the errors that fromtimestamp raises for numbers out of its range are turned into None,
  // infinity for example. Any other exception goes on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OSError))
    throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// Exit times as `pd.to_datetime` should see them: numbers are seconds since the epoch in local
// time (as the standard report reads them), texts and everything else are left to pandas.
nb::list exit_times(nb::handle column) {
  nb::object fromtimestamp = global("datetime").attr("fromtimestamp");
  nb::list values;
  for (nb::handle value : column.attr("tolist")()) {
    PyObject *v = value.ptr();
    // Left to pandas, a bare 1700000000 would count as nanoseconds and land 1.7 seconds after the
    // start of 1970. NaN is excluded because pandas already reads it as missing. PyIndex_Check
    // accepts integers and whatever else defines __index__.
    bool number = PyFloat_Check(v) ? !std::isnan(PyFloat_AS_DOUBLE(v)) : PyIndex_Check(v);
    values.append(number ? local_or_missing(fromtimestamp, value) : nb::borrow(value));
  }
  return values;
}

nb::object generate_qs_profit_report(const Call &c) {
  nb::handle code = c[0];
  check_code(code);
  nb::object profit_rows = c.self.attr("get_profit_rows_by_code")(code);
  // Returns before save_path is called, so a code without rows leaves no folder or file behind.
  if (nb::len(profit_rows) == 0) {
    print("[red]尚未有損益報告資料, 無法產生進階績效報告[/red]");
    return nb::none();
  }
  nb::object html_file_path =
      save_path(c, text("", code, "-profit_report.html"), "pallix", "profit_report");
  nb::object csv_file_path =
      save_path(c, text("", code, "-profit_report.csv"), "pallix", "profit_report");

  nb::object pd = global("pd");
  nb::object profit_df = pd.attr("DataFrame")(profit_rows);
  // Exit times that cannot be read become missing values. Their rows stay in the CSV, but groupby
  // drops missing keys by default, so their profit is not in the daily sums.
  profit_df["exit_dt"] =
      pd.attr("to_datetime")(exit_times(profit_df["exit_dt"]), nb::arg("errors") = "coerce");
  // Written before the "date" column is added, which keeps that helper column out of the CSV. The
  // "-sig" encoding puts a byte order mark first, by which spreadsheet programs recognise UTF-8.
  profit_df.attr("to_csv")(csv_file_path, nb::arg("index") = false,
                           nb::arg("encoding") = "utf-8-sig");
  // Recorded at once and not at the end, so the CSV stays listed even if building the page raises.
  record_written(c.self, "profit_report_csv", code, csv_file_path);

  // normalize sets each exit time to midnight, so all exits of one calendar day fall into one
  // group.
  profit_df["date"] = profit_df["exit_dt"].attr("dt").attr("normalize")();
  nb::object daily_profit = profit_df.attr("groupby")("date")["profit"].attr("sum")();
  // Each day is measured against the initial capital, not the running balance: a profit of 5000 on
  // 1000000 gives 0.005 whatever was earned before.
  nb::object returns = daily_profit / c.self.attr("initial_capital");
  if (nb::len(returns) == 1) {
    // A single day gets a second point with a zero return on the next calendar day, so 0.005
    // becomes the series 0.005, 0.0 and the date span covers two days.
    nb::object next_day = returns.attr("index")[0] + pd.attr("Timedelta")(nb::arg("days") = 1);
    returns.attr("loc")[next_day] = 0.0;
  }
  // The first and last index entries are used below as the bounds of the benchmark, which holds
  // only in date order.
  returns = returns.attr("sort_index")();

  nb::object day_kbar = c[1].attr("get_kbar")("0050", nb::arg("unit") = "d", nb::arg("freq") = 1);
  nb::object index = returns.attr("index");
  nb::object start_date = index[0];
  nb::object end_date = index[-1];
  nb::object dt = global("pl").attr("col")("dt");
  // compare yields polars expressions here, not truth values, so they are joined with & and
  // evaluated by the filter. Both ends are included.
  nb::object in_span = compare(dt, start_date, Py_GE) & compare(dt, end_date, Py_LE);
  nb::list columns;
  columns.append("dt");
  columns.append("Close");
  nb::object close_df =
      day_kbar.attr("filter")(in_span).attr("select")(columns).attr("to_pandas")();
  // The raw values are passed because pandas would otherwise align the Close column's own row
  // numbers with the new date index and fill the series with missing values.
  nb::object target_series =
      pd.attr("Series")(nb::arg("data") = close_df["Close"].attr("values"),
                        nb::arg("index") = pd.attr("to_datetime")(close_df["dt"].attr("values")));
  nb::object qs = global("qs");
  // Turns closing prices into relative changes, the same unit as the account's returns: closes of
  // 100 and 102 give 0.02.
  nb::object benchmark = qs.attr("utils").attr("to_returns")(target_series);

  // Through the package's quiet runner: the generator asks for fonts that may not be installed
  // and prints a line of its own beside ours.
  nb::object run_quietly =
      nb::module_::import_("vulmer_pallix_backtest.quiet_generator").attr("run_quietly");
  // The path is given both as download name and as output, so the page ends up where it is
  // recorded. rf is the yearly risk-free rate, 4 percent, and the benchmark is "0050" whichever
  // code is reported.
  run_quietly(qs.attr("reports").attr("html"), nb::arg("returns") = returns,
              nb::arg("download_filename") = html_file_path, nb::arg("output") = html_file_path,
              nb::arg("rf") = 0.04, nb::arg("title") = "進階損益報告",
              nb::arg("benchmark") = benchmark, nb::arg("benchmark_title") = "0050");
  record_written(c.self, "profit_report", code, html_file_path);
  pos::print(
      text("[bold green]進階損益報告已產生: ", escaped(nb::str(html_file_path)), "[/bold green]"));
  pos::print(
      text("[bold green]損益報告 CSV 已產生: ", escaped(nb::str(csv_file_path)), "[/bold green]"));
  return nb::none();
}

// What the report page needs beyond the six entries, appended after them: the code's deals in
// journal order, since a trade whose exit price equals its entry price has no side in its profit
// row, and the capital, which no profit row carries. The page tells "Buy" from every other
// action as the matching does.
void add_page_entries(const Call &c, nb::handle code, nb::dict &context) {
  nb::str buy("Buy"), deal_status("Deal");
  nb::list deals;
  for (nb::handle record : items_now(c.self.attr("trade_records"))) {
    if (!PyDict_Check(record.ptr()))
      continue;
    // get gives None for a missing key, so a record without a code or status simply fails to match
    // instead of raising.
    nb::object get = record.attr("get");
    if (!equal(get("code"), code) || !equal(get("trade_status"), deal_status))
      continue;
    nb::dict deal;
    // Passed on as the journal holds it, without the formatting that profit rows receive, so it
    // must be a value that json.dumps can encode.
    deal["dt"] = get("dt");
    deal["action"] = equal(get("action"), buy) ? buy : nb::str("Sell");
    deal["quantity"] = get("quantity");
    deal["price"] = get("price");
    deals.append(deal);
  }
  nb::dict account;
  // A code the mapper does not know gives None, which the page receives as null.
  account["product_type"] = c.self.attr("product_type_mapper").attr("get")(code);
  account["initial_capital"] = c.self.attr("initial_capital");
  account["current_capital"] = c.self.attr("current_capital");
  nb::object dumps = global("json").attr("dumps");
  context["deals_json"] = dumps(deals);
  context["account_json"] = dumps(account);
}

} // namespace

// The body reads file_name as c[0] and the variable sub-folders as c.extra.
const MethodDef generate_save_path_method{
    .cls = "Positions",
    .name = "__generate_save_path",
    .summary = "產生檔案儲存路徑",
    .params = {{"file_name", "str", Check::str_or_none, Default::none,
                "檔案名稱 (預設為 None, 表示不指定檔案名稱)"}},
    .varargs = "sub_folder",
    .varargs_doc = "子資料夾名稱, 依序組成路徑",
    .returns = "str",
    .returns_doc = "檔案儲存路徑",
    .body = generate_save_path,
};
const MethodDef export_trade_records_method{
    .cls = "Positions",
    .name = "export_trade_records",
    .summary = "匯出交易紀錄",
    .body = export_trade_records,
};
const MethodDef get_profit_rows_by_code_method{
    .cls = "Positions",
    .name = "get_profit_rows_by_code",
    .summary = "回傳指定標的的損益報告",
    .params = {params::code},
    .returns = "List[Dict[str, Any]]",
    .returns_doc = "指定標的的損益報告",
    .body = get_profit_rows_by_code,
};
// The order of params fixes the indexes used in the body: c[0] is the code and c[1] the quote
// manager.
const MethodDef generate_standard_report_method{
    .cls = "Positions",
    .name = "generate_standard_report",
    .summary = "產生標準的 VULMER 回測報告\n"
               "        包含 K 線圖、損益報告、交易紀錄",
    .params = {params::code, params::quote_manager},
    .body = generate_standard_report,
};
const MethodDef generate_qs_profit_report_method{
    .cls = "Positions",
    .name = "generate_qs_profit_report",
    .summary = "產生 QuantStats 的損益報告",
    .params = {params::code, params::quote_manager},
    .body = generate_qs_profit_report,
};

// The None default and an explicit 0 mean the same in the body, which starts from 0 in both cases.
const MethodDef profit_rows_method{
    .cls = "Positions",
    .name = "profit_rows",
    .summary =
        "The profit rows of every code, one per matched piece, in the order the covers\n"
        "        booked them: a new list of copies, so that changing them leaves the account\n"
        "        as it is (a row that is not a dict is handed out as it is).",
    .params = {{"start", "int", Check::int_or_none, Default::none,
                "the first row wanted, counted from 0 (None: from the first)"}},
    .returns = "List[Dict[str, Any]]",
    .returns_doc = "the rows from `start` on",
    .body = profit_rows,
};
const MethodDef profit_row_count_method{
    .cls = "Positions",
    .name = "profit_row_count",
    .summary = "How many profit rows the account holds: the `start` of the rows still to come.",
    .returns = "int",
    .returns_doc = "the number of profit rows",
    .body = profit_row_count,
};
// The kinds named in the summary are the literal strings passed to record_written; a changed or
// added kind has to be updated in both places.
const MethodDef written_files_method{
    .cls = "Positions",
    .name = "written_files",
    .summary = "The files the account wrote: (kind, code) to the path it last wrote that file\n"
               "        to, in the order first written. Kinds: \"trade_records\" (code None) from\n"
               "        export_trade_records, \"report\" from generate_standard_report,\n"
               "        \"profit_report_csv\" and \"profit_report\" (the page) from\n"
               "        generate_qs_profit_report. A new dict.",
    .returns = "Dict[Tuple[str, Optional[str]], str]",
    .returns_doc = "(kind, code) to the path written",
    .body = written_files,
};

} // namespace pos::positions
