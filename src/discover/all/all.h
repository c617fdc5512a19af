// Every discovery driver of the program.
#pragma once

namespace orv::discover::all {

// Registers each driver with the registry (first call only); before the options are built.
void RegisterAll();

}  // namespace orv::discover::all
