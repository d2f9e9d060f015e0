-- Request handler of request_demo. The host calls HandleRequest(user, request, response) with
-- three packets; the handler reads the request, calls the host's services and fills the
-- response. A request it cannot serve is rejected with response fields status and error.

local function reject(response, reason)
  response:setdata("status", "rejected")
  response:setdata("error", reason)
end

-- setdata keeps a value only up to its first zero byte, so bytes that hold one are answered
-- in hexadecimal in a field of their own.
local function set_bytes(response, field, bytes)
  if bytes:find("\0", 1, true) then
    response:setdata("hex", (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end)))
  else
    response:setdata(field, bytes)
  end
end

local actions = {}

function actions.hash(request, response)
  response:setdata("sha256", sha256_hex(request:getdata("text")))
end

function actions.encode(request, response)
  response:setdata("base64", base64_encode(request:getdata("text")))
end

function actions.decode(request, response)
  local plain, err = base64_decode(request:getdata("data"))
  if plain == nil then return reject(response, err) end
  set_bytes(response, "text", plain)
end

function actions.encrypt(request, response)
  local text = request:getdata("text")
  local cipher = blowfish_encrypt(text)
  response:setdata("cipher", cipher)
  -- Deciphering gives the text back without trailing spaces.
  response:setdata("roundtrip", tostring(blowfish_decrypt(cipher) == text:gsub(" +$", "")))
end

function actions.decrypt(request, response)
  set_bytes(response, "text", blowfish_decrypt(request:getdata("cipher")))
end

-- The three-packet call reports a failure to the host by its result only: the message reaches
-- the host through this handler, which hands it over with report_error.
function OnError(message)
  local report = "script error: " .. tostring(message)
  report_error(report)
  return report
end

function HandleRequest(user, request, response)
  local name = user:getdata("name")
  if name == "" then return reject(response, "no user given") end
  local verb = request:getdata("action")
  local action = actions[verb]
  if action == nil then return reject(response, "unknown action '" .. verb .. "'") end
  response:setdata("user", name)
  response:setdata("action", verb)
  action(request, response)
  if response:getdata("status") == "" then response:setdata("status", "ok") end
end
