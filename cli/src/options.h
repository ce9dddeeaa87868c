// Parsing and validation of the compress command.
#pragma once
