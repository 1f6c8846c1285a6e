/*
 * Prints the opening console lines of a forecasting call from values the caller has already
 * gathered.
 */
#include "report/header.hpp"

#include "binding/console.hpp"
#include "binding/host_values.hpp"

namespace moravex::pipeline {

void print_header(const py::dict& options, const HeaderLines& header,
                  const std::function<void()>& print_settings_line) {
    using binding::print_pieces;
    binding::print_line(header.title);
    print_pieces("lookBack = ", header.look_back, " | networkType = ", options["networkType"]);
    print_pieces("train/val/test = ", header.part_sizes[0], "/", header.part_sizes[1], "/", header.part_sizes[2],
                 " | device = ", header.device);
    // An empty std::function throws when called, so the default nullptr has to be tested here.
    if (print_settings_line) print_settings_line();
    // The flag may be any Python object; its truth value is printed as True or False.
    print_pieces("归一化 = ", py::bool_(binding::truth(header.normalised)), " | 训练窗口是否打乱 = ", py::bool_(header.shuffled));
}

}  // namespace moravex::pipeline
