-- A device configuration in the shape the device writes: shared defaults,
-- every port made in a loop, a few ports changed, other settings beside.
local default = {
  ["adm-state"] = "up", baudrate = 9600, parity = "none",
  ["flow-control"] = "none", stopbits = 1, databits = 8,
}

local function port(changes)
  local p = {}
  for k, v in pairs(default) do p[k] = v end
  for k, v in pairs(changes or {}) do p[k] = v end
  return p
end

local ports = {}
for n = 1, 16 do ports["a" .. n] = port() end

ports.a3 = port {
  baudrate = 115200,
  encapsulation = "kavu-like-reverse-ssh",
  ["escape-char"] = "~",
  ["kavu-like-reverse-ssh"] = { ["escape-break"] = "~b", ["escape-terminate"] = "~." },
}
ports.a5 = port { ["adm-state"] = "down" }
ports.a7 = port { databits = 7, parity = "even", stopbits = 2 }

return {
  hostname = "console-1",
  users = { admin = { level = 15, keys = { "ssh-ed25519 AAAA" } } },
  port = ports,
}
